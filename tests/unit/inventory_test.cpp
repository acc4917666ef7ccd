#include <gtest/gtest.h>

#include "internal/spooler/spooler.h"

namespace {

namespace st = spooler::status;

TEST(PrinterStatusText, FirstConditionInOrderWins) {
  struct Case {
    uint32_t word;
    const char* want;
  } cases[] = {
      {0, "ready"},
      {0x40000000, "ready"},  // only bits we don't name
      {st::kError | st::kOffline, "error"},
      {st::kOffline | st::kPaused, "offline"},
      {st::kPaused | st::kPaperOut, "paper out"},
      {st::kPaperJam | st::kDoorOpen | st::kPaused, "paper jam"},
      {st::kDoorOpen | st::kPaused | st::kBusy, "door open"},
      {st::kPaused | st::kBusy, "paused"},
      {st::kBusy | st::kPendingDeletion, "busy"},
      {st::kPendingDeletion, "pending deletion"},
  };
  for (const auto& c : cases) EXPECT_EQ(spooler::printerStatusText(c.word), c.want) << std::hex << c.word;
}

TEST(CupsStatusWord, StatesAndReasonsGiveTheSameTexts) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    const char* want;
  } cases[] = {
      {3, {"none"}, "ready"},
      {4, {"none"}, "busy"},
      {5, {"paused"}, "paused"},
      {3, {"offline-report"}, "offline"},
      {4, {"media-empty-error", "door-open-warning"}, "paper out"},
      {3, {"cover-open"}, "door open"},
      {3, {"media-jam-error"}, "paper jam"},
      {3, {"toner-low-warning"}, "ready"},
      {5, {"other-error", "offline-report"}, "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(spooler::printerStatusText(spooler::cupsStatusWord(c.state, c.reasons)), c.want);
}

TEST(WithoutUserInfo, DropsCredentialsOnly) {
  EXPECT_EQ(spooler::withoutUserInfo("socket://127.0.0.1:9100"), "socket://127.0.0.1:9100");
  EXPECT_EQ(spooler::withoutUserInfo("smb://user:secret@server/queue"), "smb://server/queue");
  EXPECT_EQ(spooler::withoutUserInfo("ipp://u:p@w@host:631/printers/a@b"), "ipp://host:631/printers/a@b");
  EXPECT_EQ(spooler::withoutUserInfo("usb://Zebra/ZD420?serial=1@2"), "usb://Zebra/ZD420?serial=1@2");
  EXPECT_EQ(spooler::withoutUserInfo("file:/dev/null"), "file:/dev/null");
}

}  // namespace
