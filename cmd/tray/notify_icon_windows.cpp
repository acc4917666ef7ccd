#include "cmd/tray/notify_icon_windows.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/lazy_library.h"
#include "internal/base/win32.h"

namespace tray {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kNotifyMessage = WM_APP + 1;  // the icon's callback
constexpr UINT kApplyMessage = WM_APP + 2;   // image or tooltip changed
constexpr UINT kQuitMessage = WM_APP + 3;
constexpr UINT kBalloonMessage = WM_APP + 4;  // a balloon waits to be shown
constexpr UINT_PTR kTipTimer = 1;
constexpr wchar_t kWindowClass[] = L"TovrinPrintTrayOwner";

// Event traces for tests, on standard error only and only when asked for:
// the log keeps just the lines the program means to write.
bool Tracing() {
  static const bool on = [] {
    const char* v = std::getenv("TOVRIN_TRAY_TRACE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

template <typename... Args>
void Trace(const char* format, Args... args) {
  if (!Tracing()) return;
  std::fprintf(stderr, "trace: ");
  std::fprintf(stderr, format, args...);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Menu texts treat '&' as the mark of an access key; titles are shown as
// they are.
std::wstring MenuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : base::Widen(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// The image of an ICO file that fits a square of cx pixels, as an icon
// handle. The file's directory is rewritten into the resource layout that
// LookupIconIdFromDirectoryEx reads (a 2-byte id in place of the 4-byte
// offset), so that the system picks the size as it does for resources.
HICON IconFromIco(std::string_view ico, int cx) {
  auto u8 = [&](size_t at) { return static_cast<unsigned char>(ico[at]); };
  auto u16 = [&](size_t at) { return static_cast<unsigned>(u8(at) | (u8(at + 1) << 8)); };
  auto u32 = [&](size_t at) { return static_cast<size_t>(u16(at)) | (static_cast<size_t>(u16(at + 2)) << 16); };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  const size_t count = u16(4);
  if (count == 0 || ico.size() < 6 + count * 16) return nullptr;

  std::vector<BYTE> dir(6 + count * 14);
  std::memcpy(dir.data(), ico.data(), 6);
  struct Image {
    size_t offset, size;
  };
  std::vector<Image> images;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + i * 16;
    const size_t size = u32(at + 8), offset = u32(at + 12);
    if (offset > ico.size() || size > ico.size() - offset || size == 0) return nullptr;
    images.push_back({offset, size});
    BYTE* out = dir.data() + 6 + i * 14;
    std::memcpy(out, ico.data() + at, 12);  // sizes, colours, planes, bits, bytes
    const WORD id = static_cast<WORD>(i + 1);
    std::memcpy(out + 12, &id, 2);
  }
  const int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, cx, cx, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<size_t>(id) > count) return nullptr;
  const Image& img = images[static_cast<size_t>(id - 1)];
  return CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + img.offset)),
                                  static_cast<DWORD>(img.size), TRUE, 0x00030000, cx, cx, LR_DEFAULTCOLOR);
}

int SmallIconSize() {
  const UINT dpi = GetDpiForSystem();
  const int cx = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  return cx > 0 ? cx : 16;
}

// What the open menu shows, kept on the window thread for its tooltips.
struct ShownItem {
  HMENU menu;
  UINT position;
  UINT id;  // 0 for an entry that opens a submenu
  std::wstring tooltip;
};
std::vector<ShownItem> g_shown;  // window thread only

}  // namespace

// ---- entries --------------------------------------------------------------

class NotifyIconLibrary::Entry : public MenuEntry {
 public:
  Entry(NotifyIconLibrary* lib, UINT id, bool separator) : lib_(lib), id_(id), separator_(separator) {}

  void SetTitle(const std::string& title) override { Set([&] { title_ = title; }); }
  void SetTooltip(const std::string& tooltip) override { Set([&] { tooltip_ = tooltip; }); }
  void Disable() override { Set([&] { disabled_ = true; }); }
  void Enable() override { Set([&] { disabled_ = false; }); }
  void Check() override { Set([&] { checked_ = true; }); }
  void Uncheck() override { Set([&] { checked_ = false; }); }
  void Hide() override { Set([&] { hidden_ = true; }); }
  void Show() override { Set([&] { hidden_ = false; }); }
  MenuEntry* AddSubEntry(const std::string& title, const std::string& tooltip) override {
    return lib_->NewEntry(this, title, tooltip, false);
  }

 private:
  friend class NotifyIconLibrary;
  template <typename F>
  void Set(F change) {
    std::lock_guard lock(lib_->mu_);
    change();
  }

  NotifyIconLibrary* lib_;
  // Guarded by lib_->mu_.
  const UINT id_;
  const bool separator_;
  std::string title_, tooltip_;
  bool disabled_ = false, checked_ = false, hidden_ = false;
  std::vector<Entry*> children_;
};

NotifyIconLibrary::NotifyIconLibrary() = default;

NotifyIconLibrary::~NotifyIconLibrary() {
  if (hicon_) DestroyIcon(hicon_);
}

NotifyIconLibrary::Entry* NotifyIconLibrary::NewEntry(Entry* parent, const std::string& title,
                                                      const std::string& tooltip, bool separator) {
  std::lock_guard lock(mu_);
  auto entry = std::make_unique<Entry>(this, separator ? 0 : nextId_++, separator);
  entry->title_ = title;
  entry->tooltip_ = tooltip;
  Entry* e = entry.get();
  all_.push_back(std::move(entry));
  if (!separator) byId_[e->id_] = e;
  (parent ? parent->children_ : top_).push_back(e);
  return e;
}

MenuEntry* NotifyIconLibrary::AddEntry(const std::string& title, const std::string& tooltip) {
  return NewEntry(nullptr, title, tooltip, false);
}

void NotifyIconLibrary::AddSeparator() { NewEntry(nullptr, "", "", true); }

// ---- state that the shell shows ---------------------------------------------

void NotifyIconLibrary::SetIcon(std::string_view ico) {
  std::lock_guard lock(mu_);
  ico_.assign(ico);
  if (hwnd_) PostMessageW(hwnd_, kApplyMessage, 0, 0);
}

void NotifyIconLibrary::SetTooltip(const std::string& tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = tooltip;
  if (hwnd_) PostMessageW(hwnd_, kApplyMessage, 0, 0);
}

void NotifyIconLibrary::Notify(const std::string& title, const std::string& text) {
  std::lock_guard lock(mu_);
  balloon_ = Balloon{title, text};
  if (hwnd_) PostMessageW(hwnd_, kBalloonMessage, 0, 0);
}

void NotifyIconLibrary::Quit() {
  std::lock_guard lock(mu_);
  if (quitRequested_) return;
  quitRequested_ = true;
  if (hwnd_) PostMessageW(hwnd_, kQuitMessage, 0, 0);
}

void NotifyIconLibrary::FillNotifyData(NOTIFYICONDATAW& nid, UINT flags) {
  nid = {};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = flags;
  nid.uCallbackMessage = kNotifyMessage;
  std::string ico, tooltip;
  {
    std::lock_guard lock(mu_);
    ico = ico_;
    tooltip = tooltip_;
  }
  if (ico != appliedIco_) {
    if (HICON icon = IconFromIco(ico, SmallIconSize())) {
      if (hicon_) DestroyIcon(hicon_);
      hicon_ = icon;
      appliedIco_ = ico;
    } else if (!ico.empty()) {
      Trace("icon: unreadable ICO data (%zu bytes)", ico.size());
    }
  }
  nid.hIcon = hicon_;
  const std::wstring tip = base::Widen(tooltip);
  const size_t n = std::min(tip.size(), std::size(nid.szTip) - 1);
  std::wmemcpy(nid.szTip, tip.data(), n);
  nid.szTip[n] = L'\0';
}

bool NotifyIconLibrary::AddIcon() {
  NOTIFYICONDATAW nid;
  FillNotifyData(nid, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  nid.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  iconAdded_ = true;
  return true;
}

void NotifyIconLibrary::ApplyIcon() {
  if (finished_) return;
  NOTIFYICONDATAW nid;
  FillNotifyData(nid, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  if (!iconAdded_) {
    AddIcon();
    return;
  }
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) Trace("icon: modify failed");
}

// The shell shows one balloon of an icon at a time; the latest one asked
// for is the one that counts. Without an icon there is nothing to show it
// beside, and it is dropped.
void NotifyIconLibrary::ShowBalloon() {
  std::optional<Balloon> balloon;
  {
    std::lock_guard lock(mu_);
    balloon.swap(balloon_);
  }
  if (!balloon || finished_) return;
  if (!iconAdded_) {
    Trace("balloon: dropped, no icon: %s", balloon->text.c_str());
    return;
  }
  NOTIFYICONDATAW nid;
  FillNotifyData(nid, NIF_INFO);
  auto copy = [](const std::string& from, auto& to) {
    const std::wstring wide = base::Widen(from);
    const size_t n = std::min(wide.size(), std::size(to) - 1);
    std::wmemcpy(to, wide.data(), n);
    to[n] = L'\0';
  };
  copy(balloon->title, nid.szInfoTitle);
  copy(balloon->text, nid.szInfo);
  nid.dwInfoFlags = NIIF_WARNING;
  const bool shown = Shell_NotifyIconW(NIM_MODIFY, &nid);
  Trace("balloon: %s: %s (%s)", balloon->title.c_str(), balloon->text.c_str(), shown ? "shown" : "failed");
}

// A new taskbar has no icons: add ours again. Where the shell still knows
// the icon, adding fails; then it is brought up to date instead, or removed
// and added afresh.
void NotifyIconLibrary::ReAddIcon() {
  if (finished_) return;
  iconAdded_ = false;
  if (AddIcon()) {
    Trace("taskbar created: icon added");
    return;
  }
  NOTIFYICONDATAW nid;
  FillNotifyData(nid, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  if (Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    iconAdded_ = true;
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    Trace("taskbar created: icon modified");
    return;
  }
  Shell_NotifyIconW(NIM_DELETE, &nid);
  const bool added = AddIcon();
  Trace("taskbar created: icon deleted and added (%s)", added ? "ok" : "failed");
}

// ---- the menu ----------------------------------------------------------------

void NotifyIconLibrary::OpenMenu(int x, int y) {
  if (menuOpen_ || finished_) return;
  g_shown.clear();
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  {
    std::lock_guard lock(mu_);
    // Hidden entries are left out; a separator never starts or ends the menu
    // or follows another one.
    std::function<void(HMENU, const std::vector<Entry*>&)> fill = [&](HMENU into, const std::vector<Entry*>& entries) {
      UINT position = 0;
      bool lastWasSeparator = true;
      for (Entry* e : entries) {
        if (e->hidden_) continue;
        if (e->separator_) {
          if (lastWasSeparator) continue;
          AppendMenuW(into, MF_SEPARATOR, 0, nullptr);
          lastWasSeparator = true;
          ++position;
          continue;
        }
        UINT flags = MF_STRING;
        if (e->disabled_) flags |= MF_GRAYED;
        if (e->checked_) flags |= MF_CHECKED;
        const std::wstring text = MenuText(e->title_);
        if (!e->children_.empty()) {
          HMENU sub = CreatePopupMenu();
          fill(sub, e->children_);
          AppendMenuW(into, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
          g_shown.push_back({into, position, 0, base::Widen(e->tooltip_)});
        } else {
          AppendMenuW(into, flags, e->id_, text.c_str());
          g_shown.push_back({into, position, e->id_, base::Widen(e->tooltip_)});
        }
        Trace("menu item: %s%s%s%s", e->checked_ ? "[x] " : "[ ] ", e->title_.c_str(),
              e->disabled_ ? " (disabled)" : "", e->children_.empty() ? "" : " >");
        lastWasSeparator = false;
        ++position;
      }
      if (lastWasSeparator && position > 0) DeleteMenu(into, position - 1, MF_BYPOSITION);
    };
    fill(menu, top_);
  }
  menuOpen_ = true;
  // The menu closes when the user clicks elsewhere only if its owner is the
  // foreground window; the null message afterwards lets a second click on
  // the icon open it again at once.
  SetForegroundWindow(hwnd_);
  Trace("menu open at %d,%d", x, y);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  HideEntryTooltip();
  DestroyMenu(menu);  // destroys the submenus too
  g_shown.clear();
  menuOpen_ = false;
  Trace("menu closed");
}

void NotifyIconLibrary::ShowEntryTooltip(HMENU menu, UINT item, UINT flags) {
  HideEntryTooltip();
  // A greyed entry shows its tooltip too: that is where it says why it is greyed.
  if (!tip_ || menu == nullptr || (flags & MF_SEPARATOR)) return;
  const bool popup = (flags & MF_POPUP) != 0;
  for (const ShownItem& s : g_shown) {
    if (s.menu != menu || (popup ? s.position != item : s.id != item)) continue;
    if (s.tooltip.empty()) return;
    RECT rc;
    if (!GetMenuItemRect(hwnd_, menu, s.position, &rc)) return;
    tipText_ = s.tooltip;
    // Shown after the usual hover delay, below the item's text, where it
    // covers neither the item nor a submenu that opens beside it.
    TTTOOLINFOW ti = {};
    ti.cbSize = sizeof(ti);
    ti.hwnd = hwnd_;
    ti.uId = 1;
    ti.lpszText = tipText_.data();
    SendMessageW(tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessageW(tip_, TTM_TRACKPOSITION, 0, MAKELPARAM(rc.left + 8, rc.bottom + 1));
    UINT delay = 0;
    if (!SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &delay, 0) || delay == 0) delay = 400;
    SetTimer(hwnd_, kTipTimer, delay, nullptr);
    return;
  }
}

void NotifyIconLibrary::TrackEntryTooltip(bool on) {
  KillTimer(hwnd_, kTipTimer);
  TTTOOLINFOW ti = {};
  ti.cbSize = sizeof(ti);
  ti.hwnd = hwnd_;
  ti.uId = 1;
  SendMessageW(tip_, TTM_TRACKACTIVATE, on ? TRUE : FALSE, reinterpret_cast<LPARAM>(&ti));
}

void NotifyIconLibrary::HideEntryTooltip() {
  if (!tip_) return;
  TrackEntryTooltip(false);
}

// ---- the window and its loop ---------------------------------------------------

void NotifyIconLibrary::Finish() {
  if (finished_) return;
  finished_ = true;
  HideEntryTooltip();
  if (iconAdded_) {
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    iconAdded_ = false;
  }
  {
    std::lock_guard lock(mu_);
    quitRequested_ = true;
  }
  onClick_ = nullptr;
  Trace("quit");
  if (onExit_) {
    auto onExit = std::move(onExit_);
    onExit_ = nullptr;
    onExit();
  }
}

LRESULT CALLBACK NotifyIconLibrary::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIconLibrary*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self) return self->Handle(hwnd, msg, wParam, lParam);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT NotifyIconLibrary::Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    ReAddIcon();
    return 0;
  }
  switch (msg) {
    case kNotifyMessage:
      // Version 4: the event in the low word of lParam, the anchor point in
      // wParam.
      switch (LOWORD(lParam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_CONTEXTMENU:
          OpenMenu(GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
          break;
      }
      return 0;
    case WM_COMMAND: {
      if (HIWORD(wParam) != 0 || lParam != 0) break;  // menus only
      Entry* e = nullptr;
      {
        std::lock_guard lock(mu_);
        auto it = byId_.find(LOWORD(wParam));
        if (it != byId_.end()) e = it->second;
      }
      // The tray acts on it here and returns at once: what takes long goes
      // to its worker, so the icon and its menu keep answering meanwhile.
      if (e && onClick_) {
        const bool taken = onClick_(e);
        Trace("click %u %s", static_cast<unsigned>(LOWORD(wParam)), taken ? "taken" : "refused");
      }
      return 0;
    }
    case WM_MENUSELECT:
      if (HIWORD(wParam) == 0xFFFF && lParam == 0) {
        HideEntryTooltip();
      } else {
        ShowEntryTooltip(reinterpret_cast<HMENU>(lParam), LOWORD(wParam), HIWORD(wParam));
      }
      return 0;
    case WM_TIMER:
      if (wParam == kTipTimer) {
        TrackEntryTooltip(true);
        Trace("tooltip: %s", base::Narrow(tipText_).c_str());
        SetWindowPos(tip_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        return 0;
      }
      break;
    case WM_EXITMENULOOP:
      HideEntryTooltip();
      return 0;
    case kApplyMessage:
      ApplyIcon();
      return 0;
    case kBalloonMessage:
      ShowBalloon();
      return 0;
    case kQuitMessage:
      if (menuOpen_) EndMenu();
      Finish();
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may end as soon as this returns: finish now.
      if (wParam) {
        Finish();
        PostQuitMessage(0);
      }
      return 0;
    case WM_CLOSE:
      return 0;  // only Quit ends the tray
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void NotifyIconLibrary::Run(std::function<void()> onReady, std::function<bool(MenuEntry*)> onClick,
                            std::function<void()> onExit) {
  onClick_ = std::move(onClick);
  onExit_ = std::move(onExit);
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &NotifyIconLibrary::WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
  // A hidden top-level window, not a message-only one: broadcasts such as
  // "TaskbarCreated" reach only top-level windows, and Windows needs one to
  // own a popup menu.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Tovrin Print Agent tray", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, instance, this);
  if (!hwnd) {
    Trace("window: CreateWindowExW failed (%lu)", GetLastError());
    Finish();
    return;
  }
  // Let the "TaskbarCreated" broadcast through to an elevated tray as well.
  ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);

  // Tooltips of menu entries: a tracking tooltip beside the selected entry.
  // comctl32 is loaded here rather than linked; without it entries simply
  // show no tooltips.
  static base::LazyLibrary comctl("comctl32.dll");
  if (comctl.Open()) {
    decltype(&::InitCommonControlsEx) init = nullptr;
    if (comctl.Bind("InitCommonControlsEx", init)) {
      INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
      init(&icc);
    }
    tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0,
                           hwnd, nullptr, instance, nullptr);
    if (tip_) {
      TTTOOLINFOW ti = {};
      ti.cbSize = sizeof(ti);
      ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
      ti.hwnd = hwnd;
      ti.uId = 1;
      ti.lpszText = const_cast<wchar_t*>(L"");
      SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
      SendMessageW(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
    }
  }

  bool quitEarly;
  {
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
    quitEarly = quitRequested_;
  }
  if (quitEarly) {
    PostMessageW(hwnd, kQuitMessage, 0, 0);
  } else {
    if (!AddIcon()) Trace("icon: NIM_ADD failed");
    Trace("icon added");
    // Before the first message: no click can come before the menu exists.
    onReady();
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Finish();
  {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
  }
  if (tip_) DestroyWindow(tip_);
  tip_ = nullptr;
  DestroyWindow(hwnd);
}

}  // namespace tray
