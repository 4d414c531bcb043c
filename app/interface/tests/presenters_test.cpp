#include "app/interface/presenters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kv::ui {
namespace {

TEST(TraySymbol, UpdateRequiredWinsOverStreamingAndHostingAloneShowsTheDisplays) {
  struct Case {
    bool update_required, is_streaming;
    std::string_view symbol;
  };
  for (const Case& c : {Case{true, true, "exclamationmark.arrow.circlepath"},
                        Case{true, false, "exclamationmark.arrow.circlepath"},
                        Case{false, true, "iphone.and.arrow.forward"}, Case{false, false, "display.2"}}) {
    EXPECT_EQ(traySymbol(c.update_required, c.is_streaming), c.symbol) << c.update_required << c.is_streaming;
  }
}

TEST(ColumnWidth, SignedInIsFixedAndSignedOutWidensOnlyInWideLowWindows) {
  struct Case {
    bool signed_in;
    double width, height, expected;
  };
  for (const Case& c : {Case{true, 600, 760, 560}, Case{true, 900, 700, 560}, Case{false, 900, 700, 860},
                        Case{false, 900, 730, 440}, Case{false, 839, 700, 440}, Case{false, 840, 729, 860},
                        Case{false, 600, 760, 440}}) {
    EXPECT_EQ(columnWidth(c.signed_in, c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

TEST(ScreenChoice, ARunningStreamIsNeverReplacedByTheUpdateScreen) {
  struct Case {
    bool update_required, is_streaming, signed_in;
    Screen expected;
  };
  for (const Case& c : {Case{true, false, false, Screen::update_required}, Case{true, false, true, Screen::update_required},
                        Case{true, true, true, Screen::signed_in}, Case{true, true, false, Screen::signed_out},
                        Case{false, false, true, Screen::signed_in}, Case{false, true, false, Screen::signed_out}}) {
    EXPECT_EQ(chooseScreen(c.update_required, c.is_streaming, c.signed_in), c.expected)
        << c.update_required << c.is_streaming << c.signed_in;
  }
}

TEST(VersionText, MissingPartsReadAsQuestionMarks) {
  EXPECT_EQ(versionText("1.4", "212"), "Version 1.4 (212)");
  EXPECT_EQ(versionText("1.4", std::nullopt), "Version 1.4 (?)");
  EXPECT_EQ(versionText(std::nullopt, std::nullopt), "Version ? (?)");
}

TEST(AccountPopover, ShowsTheAddressOrSignedIn) {
  EXPECT_EQ(accountPopoverText("ana@example.com"), "ana@example.com");
  EXPECT_EQ(accountPopoverText(std::nullopt), "Signed in");
}

TEST(UpdateRequired, TheServiceMessageReplacesTheBuiltInSentence) {
  EXPECT_EQ(updateRequiredMessage(std::nullopt),
            "This version of Kestrelvane can no longer accept connections. Update to keep using it.");
  EXPECT_EQ(updateRequiredMessage("Please update."), "Please update.");
  EXPECT_EQ(downloadPageUrl(), "https://kestrelvane.app/mac");
  EXPECT_EQ(downloadLinkTitle(), "Download from kestrelvane.app");
}

TEST(LastCheckText, RelativeToNowOrNotCheckedYet) {
  const Date now = Date::fromUnix(1'800'000'000);
  struct Case {
    double seconds_ago;
    std::string expected;
  };
  for (const Case& c : {Case{300, "Last checked 5 minutes ago"}, Case{86400 + 60, "Last checked yesterday"},
                        Case{3 * 3600 + 5, "Last checked 3 hours ago"}, Case{2 * 86400, "Last checked 2 days ago"},
                        Case{0, "Last checked now"}}) {
    EXPECT_EQ(lastCheckText(now.adding(-c.seconds_ago), now), c.expected) << c.seconds_ago;
  }
  EXPECT_EQ(lastCheckText(std::nullopt, now), "Not checked yet");
}

TEST(StreamSettings, DisplayOptionsFollowTheListOrMainDisplay) {
  const auto none = displayOptions({}, 7);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], (PickerOption{"Main display", 7}));
  const auto two = displayOptions({{1, 1512, 982}, {2, 1920, 1080}}, 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (PickerOption{"Display 1 \u00B7 1512 \u00D7 982", 1}));
  EXPECT_EQ(two[1], (PickerOption{"Display 2 \u00B7 1920 \u00D7 1080", 2}));
  EXPECT_EQ(optionIndex(two, 2), 1);
  EXPECT_EQ(optionIndex(two, 3), -1);
  EXPECT_EQ(frameRateOptions(), (std::vector<PickerOption>{{"60 FPS", 60}, {"Up to 120 FPS", 120}}));
  EXPECT_EQ(lockedCardOpacity(true), 0.6);
  EXPECT_EQ(lockedCardOpacity(false), 1.0);
}

TEST(AvatarColor, HashOfUtf16UnitsModuloSix) {
  struct Case {
    std::string name;
    int index;
  };
  for (const Case& c : {Case{"", 0}, Case{"A", 5}, Case{"ab", 3}, Case{"Ana", 2}}) {
    EXPECT_EQ(avatarColorIndex(c.name), c.index) << c.name;
  }
  EXPECT_EQ(avatarColor("A"), (Rgba{0.996, 0.675, 0.263, 1}));
  EXPECT_EQ(avatarColor("ab"), avatarColor("\x01"));  // entries 1 and 3 are the same violet
  // A long name wraps the hash around and still lands in the palette.
  const int long_index = avatarColorIndex(std::string(10'000, 'z') + "\xF0\x9F\x98\x80");
  EXPECT_GE(long_index, 0);
  EXPECT_LT(long_index, 6);
}

TEST(AvatarInitial, FirstLetterUpperCasedOrNothing) {
  struct Case {
    std::string name, initial;
  };
  for (const Case& c : {Case{"ana", "A"}, Case{"", ""}, Case{"123", ""}, Case{"   ", ""}, Case{"42nd street", "N"},
                        Case{"\xC3\xA9lodie", "\xC3\x89"}, Case{"\xC3\x9F" "ach", "SS"}, Case{"!?", ""},
                        Case{"e\xCC\x81mile", "E\xCC\x81"}}) {
    EXPECT_EQ(initialOf(c.name), c.initial) << c.name;
  }
}

TEST(AvatarName, DisplayNameThenEmailPieceThenEmpty) {
  struct Case {
    std::optional<std::string> display_name, email;
    std::string expected;
  };
  for (const Case& c : {Case{"Ana", "ana@example.com", "Ana"}, Case{"   ", "bea@example.com", "bea"},
                        Case{"  Ana  ", std::nullopt, "  Ana  "}, Case{std::nullopt, "@cy@example.com", "cy"},
                        Case{std::nullopt, "@@@", "@@@"}, Case{std::nullopt, std::nullopt, ""},
                        Case{"\t", std::nullopt, ""}}) {
    EXPECT_EQ(avatarName(c.display_name, c.email), c.expected);
  }
}

TEST(AddressLine, TheLocalPartGivesWayBeforeTheDomain) {
  struct Case {
    std::string_view text, address;
    AddressLine expected;
  };
  for (const Case& c : {
           Case{"Sign in as ana@example.com", "ana@example.com", {"Sign in as ana", "@example.com", "Sign in as a\u2026"}},
           Case{"ana@example.com", "ana@example.com", {"ana", "@example.com", "a\u2026"}},
           // The domain runs from the last at sign, and any text after the address stays with it.
           Case{"To \"a@b\"@example.com now", "\"a@b\"@example.com", {"To \"a@b\"", "@example.com now", "To \"\u2026"}},
           // The first character is a whole one, however many bytes and code points it takes.
           Case{"\u00c9lodie@example.fr", "\u00c9lodie@example.fr", {"\u00c9lodie", "@example.fr", "\u00c9\u2026"}},
           Case{"e\u0301mile@example.fr", "e\u0301mile@example.fr", {"e\u0301mile", "@example.fr", "e\u0301\u2026"}},
           // Nothing of the local part to shorten.
           Case{"Sign in as a@example.com", "a@example.com", {"Sign in as a", "@example.com", "Sign in as a"}},
           Case{"Sign in as @example.com", "@example.com", {"Sign in as ", "@example.com", "Sign in as "}},
           // No at sign: the whole address gives way.
           Case{"Sign in as someone", "someone", {"Sign in as someone", "", "Sign in as s\u2026"}},
           // A line without the address, or no address.
           Case{"Install Kestrelvane on your iPhone or iPad", "ana@example.com", {"Install Kestrelvane on your iPhone or iPad", "", ""}},
           Case{"Sign in as this account", "", {"Sign in as this account", "", ""}}}) {
    EXPECT_EQ(addressLine(c.text, c.address), c.expected) << c.text;
  }
}

TEST(BrandMark, StrokeHasAMinimum) {
  EXPECT_DOUBLE_EQ(brandMarkStroke(10), 1.4);
  EXPECT_DOUBLE_EQ(brandMarkStroke(40), 3.4);
}

TEST(Capsule, PaddingIsHalfTheHeightAndEachKindHasItsLook) {
  EXPECT_EQ(capsuleLook(CapsuleKind::filled, 32).padding, 16);
  EXPECT_EQ(capsuleLook(CapsuleKind::outlined, 28).padding, 14);
  const auto filled = capsuleLook(CapsuleKind::filled, 32);
  EXPECT_EQ(filled.font_weight, 600);
  EXPECT_EQ(filled.foreground, (Rgba{0, 0, 0, 1}));
  EXPECT_EQ(filled.fill, palette::accent);
  EXPECT_FALSE(filled.border);
  const auto outlined = capsuleLook(CapsuleKind::outlined, 28);
  EXPECT_EQ(outlined.font_weight, 500);
  EXPECT_FALSE(outlined.fill);
  EXPECT_EQ(outlined.border, palette::line);
  const auto on_image = capsuleLook(CapsuleKind::on_image, 28);
  EXPECT_EQ(on_image.fill, (Rgba{0, 0, 0, 0.3}));
  EXPECT_EQ(on_image.border, (Rgba{1, 1, 1, 0.18}));
}

}  // namespace
}  // namespace kv::ui

namespace kv::ui {
namespace {

// Every symbol the window can show has a line in the icon table (the views name the others).
TEST(SymbolTable, MapsEverySymbolTheWindowShows) {
  std::ifstream table(KV_SYMBOL_TABLE);
  ASSERT_TRUE(table) << KV_SYMBOL_TABLE;
  std::set<std::string> mapped;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string symbol, icon;
    ASSERT_TRUE(words >> symbol >> icon) << line;
    mapped.insert(symbol);
  }
  std::vector<std::string> shown = {"arrow.down.circle", "exclamationmark.circle", "viewfinder", "arrow.right"};
  for (bool update_required : {false, true}) {
    for (bool is_streaming : {false, true}) shown.emplace_back(traySymbol(update_required, is_streaming));
  }
  for (const auto& symbol : shown) EXPECT_TRUE(mapped.count(symbol)) << symbol;
}

}  // namespace
}  // namespace kv::ui
