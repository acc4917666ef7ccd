// The notification-area icon on Windows: Shell_NotifyIconW (version 4) owned
// by a hidden top-level window, and a popup menu built from the entries'
// state at the moment it opens (Win32 menus know no hidden items).
//
// Entries and the icon's image and tooltip are plain state behind one lock;
// calls from other threads change that state and, where the shell must see
// it, post a message to the window thread, which alone talks to the shell.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tray/icon_library.h"

namespace tray {

class NotifyIconLibrary : public IconLibrary {
 public:
  NotifyIconLibrary();
  ~NotifyIconLibrary() override;
  NotifyIconLibrary(const NotifyIconLibrary&) = delete;
  NotifyIconLibrary& operator=(const NotifyIconLibrary&) = delete;

  void Run(std::function<void()> onReady, std::function<bool(MenuEntry*)> onClick,
           std::function<void()> onExit) override;
  void SetIcon(std::string_view ico) override;
  void SetTooltip(const std::string& tooltip) override;
  MenuEntry* AddEntry(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override;
  void Notify(const std::string& title, const std::string& text) override;
  void Quit() override;

  class Entry;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  Entry* NewEntry(Entry* parent, const std::string& title, const std::string& tooltip, bool separator);
  bool AddIcon();           // NIM_ADD + NIM_SETVERSION
  void ReAddIcon();         // after the taskbar was re-created
  void ApplyIcon();         // pushes the current image and tooltip to the shell
  void ShowBalloon();       // hands the waiting balloon to the shell
  void FillNotifyData(NOTIFYICONDATAW& nid, UINT flags);
  void OpenMenu(int x, int y);
  void ShowEntryTooltip(HMENU menu, UINT item, UINT flags);
  void HideEntryTooltip();
  void TrackEntryTooltip(bool on);
  void Finish();            // removes the icon, runs onExit

  std::mutex mu_;  // guards everything below up to the window-thread section
  std::vector<std::unique_ptr<Entry>> all_;  // every entry, in creation order
  std::vector<Entry*> top_;                  // the menu's top level
  std::map<UINT, Entry*> byId_;
  UINT nextId_ = 1000;
  std::string ico_;
  std::string tooltip_;
  HWND hwnd_ = nullptr;
  bool quitRequested_ = false;
  struct Balloon {
    std::string title, text;
  };
  std::optional<Balloon> balloon_;  // asked for, not yet handed to the shell

  // Used on the window thread only.
  std::function<bool(MenuEntry*)> onClick_;
  std::function<void()> onExit_;
  bool finished_ = false;
  bool iconAdded_ = false;
  bool menuOpen_ = false;
  HICON hicon_ = nullptr;
  std::string appliedIco_;
  HWND tip_ = nullptr;           // tracking tooltip for menu entries
  std::wstring tipText_;
  UINT taskbarCreated_ = 0;
};

}  // namespace tray
