// The notification-area icon and its menu, as the tray uses them. The
// Windows implementation sits on Shell_NotifyIconW; unit tests use a fake.
// Every call except Run may come from any thread. Clicks are handed to the
// tray on the thread that runs the icon.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tray {

// One entry of the icon's menu. Entries live as long as the library.
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // Disable greys the entry out; it can no longer be clicked, and its
  // tooltip says why. Enable makes it clickable again.
  virtual void Disable() = 0;
  virtual void Enable() = 0;
  virtual void Check() = 0;
  virtual void Uncheck() = 0;
  // Hide takes the entry out of the menu; Show puts it back in its place.
  virtual void Hide() = 0;
  virtual void Show() = 0;
  // AddSubEntry appends an entry to this entry's submenu; this entry then
  // opens the submenu instead of being clicked.
  virtual MenuEntry* AddSubEntry(const std::string& title, const std::string& tooltip) = 0;
};

class IconLibrary {
 public:
  virtual ~IconLibrary() = default;
  // Run creates the icon and runs the message loop on the calling thread
  // until Quit; onReady, onClick and onExit all run on that thread. onReady
  // runs once when the icon exists, before any click. onClick runs for each
  // click on an entry, with that entry, and must return at once: true when
  // the click was taken, false when it was refused (the tray shows why).
  // onExit runs once, at Quit or when the session ends (log-off, shutdown);
  // no click comes after it. Run then returns.
  virtual void Run(std::function<void()> onReady, std::function<bool(MenuEntry*)> onClick,
                   std::function<void()> onExit) = 0;
  // SetIcon shows the image of the fitting size from the bytes of an ICO file.
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual MenuEntry* AddEntry(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // Notify shows a short message beside the icon that goes away by itself
  // (a balloon); a newer one replaces it.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  // Quit removes the icon and ends the message loop. Calls after the first
  // do nothing.
  virtual void Quit() = 0;
};

}  // namespace tray
