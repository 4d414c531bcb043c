// Behaviour every Defaults implementation shares: typed reads, change notification.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/defaults_file.h"
#include "platform/fake_defaults.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

using test_support::TempDir;

// One row of the parameterised suite: a name and a factory that builds a fresh Defaults. The
// factory gets the fixture's temporary directory so a file-backed implementation has somewhere to
// write.
struct Implementation {
  const char* name;
  std::function<std::unique_ptr<Defaults>(const TempDir&)> make;
};

// Names the row in test listings.
void PrintTo(const Implementation& row, std::ostream* out) { *out << '"' << row.name << '"'; }

// Declared ahead of its definition at the end so INSTANTIATE_TEST_SUITE_P can call it.
std::vector<Implementation> implementations();

// SetUp builds a new TempDir and a new Defaults for each test and row, so no state carries between
// them.
class DefaultsContract : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override { defaults_ = GetParam().make(dir_); }
  // Declared before defaults_, so it is destroyed after it: the Defaults object goes before its
  // directory is removed.
  TempDir dir_;
  std::unique_ptr<Defaults> defaults_;
};

// A key never set gives nullopt from every getter, never a default such as "" or 0.
TEST_P(DefaultsContract, MissingKeyReadsAsNothing) {
  EXPECT_EQ(defaults_->value("absent"), std::nullopt);
  EXPECT_EQ(defaults_->string("absent"), std::nullopt);
  EXPECT_EQ(defaults_->number("absent"), std::nullopt);
  EXPECT_EQ(defaults_->date("absent"), std::nullopt);
}

// Which typed getters answer for a stored value.
struct TypedRow {
  const char* name;
  // Written under "k". Each optional below is what the matching getter must return, and nullopt
  // means that getter refuses the stored kind.
  DefaultsValue stored;
  std::optional<std::string> string;
  std::optional<double> number;
  std::optional<std::int64_t> integer;
  std::optional<bool> boolean;
  std::optional<Bytes> data;
  std::optional<Date> date;
};

const std::vector<TypedRow>& typedRows() {
  // Built once on first call. An int64 7 is answered by integer (7) and number (7.0), while a
  // double 3.0 is answered only by number. A Date and a double holding the same seconds never
  // answer for each other, and an array answers no getter.
  static const std::vector<TypedRow> rows = {
      {"string", std::string("hello"), "hello", {}, {}, {}, {}, {}},
      {"double", 2.5, {}, 2.5, {}, {}, {}, {}},
      {"integer_reads_as_number_too", std::int64_t{7}, {}, 7.0, 7, {}, {}, {}},
      {"integral_double_is_no_integer", 3.0, {}, 3.0, {}, {}, {}, {}},
      {"bool", true, {}, {}, {}, true, {}, {}},
      {"data", Bytes{0, 1, 255}, {}, {}, {}, {}, Bytes{0, 1, 255}, {}},
      {"date_is_not_a_number", Date{1234.5}, {}, {}, {}, {}, {}, Date{1234.5}},
      {"number_is_not_a_date", 1234.5, {}, 1234.5, {}, {}, {}, {}},
      {"array_is_none_of_them", DefaultsArray{std::string("a")}, {}, {}, {}, {}, {}, {}},
  };
  return rows;
}

// Every row overwrites the same key "k". A getter that still answered for the previous row's kind
// would therefore fail here.
TEST_P(DefaultsContract, TypedGettersAnswerOnlyForTheirKind) {
  for (const auto& row : typedRows()) {
    SCOPED_TRACE(row.name);
    defaults_->set("k", row.stored);
    EXPECT_EQ(defaults_->string("k"), row.string);
    EXPECT_EQ(defaults_->number("k"), row.number);
    EXPECT_EQ(defaults_->integer("k"), row.integer);
    EXPECT_EQ(defaults_->boolean("k"), row.boolean);
    EXPECT_EQ(defaults_->data("k"), row.data);
    EXPECT_EQ(defaults_->date("k"), row.date);
  }
}

// A sequence of operations and how many notifications each must cause.
struct NotifyStep {
  std::function<void(Defaults&)> action;
  // The exact number of observer calls the step must cause, each naming "k".
  int notifications;
};

struct NotifyRow {
  const char* name;
  std::vector<NotifyStep> steps;
};

const std::vector<NotifyRow>& notifyRows() {
  auto set = [](DefaultsValue v) { return [v](Defaults& d) { d.set("k", v); }; };
  auto remove = [](Defaults& d) { d.remove("k"); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  static const std::vector<NotifyRow> rows = {
      {"first_set", {{set(std::string("a")), 1}}},
      {"same_value_again", {{set(std::string("a")), 1}, {set(std::string("a")), 0}}},
      {"changed_value", {{set(std::string("a")), 1}, {set(std::string("b")), 1}}},
      {"same_number_other_kind", {{set(std::int64_t{1}), 1}, {set(1.0), 1}, {set(true), 1}}},
      {"date_vs_number_same_seconds", {{set(Date{5}), 1}, {set(5.0), 1}, {set(5.0), 0}}},
      {"nan_again_is_no_change", {{set(nan), 1}, {set(nan), 0}}},
      {"negative_zero_is_a_change", {{set(0.0), 1}, {set(-0.0), 1}}},
      {"same_nested_value",
       {{set(DefaultsDictionary{{"x", DefaultsArray{std::int64_t{1}, Bytes{2}}}}), 1},
        {set(DefaultsDictionary{{"x", DefaultsArray{std::int64_t{1}, Bytes{2}}}}), 0},
        {set(DefaultsDictionary{{"x", DefaultsArray{std::int64_t{1}, Bytes{3}}}}), 1}}},
      {"remove_present", {{set(false), 1}, {remove, 1}}},
      {"remove_absent", {{remove, 0}}},
      {"remove_twice", {{set(false), 1}, {remove, 1}, {remove, 0}}},
  };
  return rows;
}

TEST_P(DefaultsContract, NotifiesOncePerActualChange) {
  for (const auto& row : notifyRows()) {
    SCOPED_TRACE(row.name);
    // Clears "k" before the observer is added. The last row's value then cannot turn this row's
    // first set into a non-change, and the clearing itself is not heard.
    defaults_->remove("k");
    std::vector<std::string> heard;
    const int token = defaults_->addObserver([&](const std::string& key) { heard.push_back(key); });
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Cleared per step, so each step is judged only on the calls it caused.
      heard.clear();
      row.steps[i].action(*defaults_);
      EXPECT_EQ(heard, std::vector<std::string>(row.steps[i].notifications, "k"));
    }
    // Removed before heard goes out of scope, because the observer appends to it by reference.
    defaults_->removeObserver(token);
  }
}

TEST_P(DefaultsContract, ObserversSeeTheNewValueAndCanBeRemoved) {
  std::vector<std::optional<DefaultsValue>> seen;
  // The observer reads the store while being notified, so each entry shows the value already
  // changed (or gone after remove).
  const int token = defaults_->addObserver([&](const std::string& key) { seen.push_back(defaults_->value(key)); });
  defaults_->set("k", std::int64_t{1});
  defaults_->remove("k");
  defaults_->removeObserver(token);
  defaults_->set("k", std::int64_t{2});
  // Two calls: the set and the remove. The set after removeObserver reaches no one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], DefaultsValue(std::int64_t{1}));
  EXPECT_EQ(seen[1], std::nullopt);
}

TEST_P(DefaultsContract, AnObserverMayRemoveItselfAndChangeDefaults) {
  int first_calls = 0;
  int second_calls = 0;
  int first = 0;
  // first is captured by reference, so the lambda sees the token that was assigned after
  // addObserver returned.
  first = defaults_->addObserver([&](const std::string& key) {
    ++first_calls;
    defaults_->removeObserver(first);
    if (key == "a") defaults_->set("b", true);  // a nested change
  });
  defaults_->addObserver([&](const std::string&) { ++second_calls; });
  // Setting "a" runs the first observer. It removes itself, then sets "b", which notifies only the
  // second observer. The second also hears "a", so second_calls is 2, while first_calls stays 1.
  defaults_->set("a", true);
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 2);  // heard both "a" and the nested "b"
  EXPECT_EQ(defaults_->boolean("b"), true);
}

// Fake ignores the directory; File keeps defaults.json inside the fixture's TempDir.
std::vector<Implementation> implementations() {
  return {
      {"Fake", [](const TempDir&) { return std::make_unique<FakeDefaults>(); }},
      {"File", [](const TempDir& dir) { return std::make_unique<DefaultsFile>(dir.path() / "defaults.json"); }},
  };
}

// Each row's name becomes the test-name suffix, e.g.
// All/DefaultsContract.MissingKeyReadsAsNothing/File.
INSTANTIATE_TEST_SUITE_P(All, DefaultsContract, ::testing::ValuesIn(implementations()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kv::platform
