// Test tool for the wine tests: answers a message box of another program the way a user does.
//
//   answer_message_box TITLE BUTTON [SECONDS]
//       Waits up to SECONDS (default 30) for a visible dialog window captioned exactly TITLE, prints
//       "buttons:" with the control ids of its buttons (1 OK, 6 Yes, 7 No) and then the box's text,
//       clicks the button with the id BUTTON and waits until the box has closed.
//   answer_message_box --list
//       Prints the class and caption of every visible top-level window, one per line.
//
// Output is UTF-8. Exit code 0: answered; 1: no such box within the time, no such button, or the
// box stayed open after the click; 2: wrong usage.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "launcher-ui-windows/wide_text.h"

namespace {

constexpr DWORD pollMilliseconds = 50;
// Longest wait for another program's window to answer a message; it belongs to a modal loop that
// handles messages at once.
constexpr UINT answerMilliseconds = 5000;

void print(const std::wstring& text) {
  const std::string bytes = launcher::toUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

std::wstring className(HWND window) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

// The text of another process's window, asked of the window itself as a screen reader would.
std::wstring windowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, answerMilliseconds, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           answerMilliseconds, &copied)) {
    return {};
  }
  text.resize(copied);
  return text;
}

std::vector<HWND> topLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND window, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::vector<HWND> childWindows(HWND parent) {
  std::vector<HWND> windows;
  EnumChildWindows(
      parent,
      [](HWND window, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

void listWindows() {
  bool any = false;
  for (HWND window : topLevelWindows()) {
    if (!IsWindowVisible(window)) continue;
    print(className(window) + L" \"" + windowText(window) + L"\"\n");
    any = true;
  }
  if (!any) print(L"(none)\n");
}

// A visible dialog (the window class of message boxes) with exactly this caption, or null.
HWND findBox(const std::wstring& title) {
  for (HWND window : topLevelWindows()) {
    if (IsWindowVisible(window) && className(window) == L"#32770" && windowText(window) == title) return window;
  }
  return nullptr;
}

int answer(const std::wstring& title, int button, DWORD seconds) {
  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
  HWND box = findBox(title);
  while (box == nullptr && GetTickCount64() < deadline) {
    Sleep(pollMilliseconds);
    box = findBox(title);
  }
  if (box == nullptr) {
    std::fwprintf(stderr, L"answer_message_box: no message box \"%ls\" appeared within %lu s; visible windows:\n",
                  title.c_str(), seconds);
    std::fflush(stderr);
    listWindows();
    return 1;
  }

  // The box's controls: its buttons, the icon (a static control without text) and the text.
  std::wstring buttons;
  std::wstring text;
  HWND target = nullptr;
  for (HWND child : childWindows(box)) {
    const std::wstring kind = className(child);
    if (_wcsicmp(kind.c_str(), L"Button") == 0) {
      const int id = GetDlgCtrlID(child);
      buttons += L" " + std::to_wstring(id);
      if (id == button) target = child;
    } else if (_wcsicmp(kind.c_str(), L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
      text += windowText(child);
    }
  }
  print(L"buttons:" + buttons + L"\n" + text + L"\n");
  std::fflush(stdout);
  if (target == nullptr) {
    std::fwprintf(stderr, L"answer_message_box: the box has no button %d\n", button);
    return 1;
  }

  // BM_CLICK presses and releases the button as the mouse does; the box then ends its modal loop.
  PostMessageW(target, BM_CLICK, 0, 0);
  const ULONGLONG closeDeadline = GetTickCount64() + answerMilliseconds;
  while (IsWindow(box) && IsWindowVisible(box) && GetTickCount64() < closeDeadline) Sleep(pollMilliseconds);
  if (IsWindow(box) && IsWindowVisible(box)) {
    std::fwprintf(stderr, L"answer_message_box: the box stayed open after button %d was clicked\n", button);
    return 1;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--list") == 0) {
    listWindows();
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::fwprintf(stderr, L"usage: answer_message_box TITLE BUTTON [SECONDS] | answer_message_box --list\n");
    return 2;
  }
  wchar_t* end = nullptr;
  const long button = std::wcstol(argv[2], &end, 10);
  const unsigned long seconds = argc == 4 ? std::wcstoul(argv[3], nullptr, 10) : 30;
  if (*end != L'\0' || button <= 0 || seconds == 0) {
    std::fwprintf(stderr, L"answer_message_box: BUTTON and SECONDS must be positive numbers\n");
    return 2;
  }
  return answer(argv[1], static_cast<int>(button), static_cast<DWORD>(seconds));
}
