// The Windows registration's pure parts on canned "reg.exe" output.
#include "ferrun_gui/autostart_registry.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::autostart_registry_test {
namespace {

using Args = std::vector<std::string>;

// The /f on add and delete keeps reg.exe from asking for confirmation, which nobody could answer
// here. The query changes nothing and goes without it.
TEST(RegExeArgs, TheThreeCommandLines) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(reg_query_args(), (Args{"query", key, "/v", "com.quorvel.server"}));
  // The quotes around the program path are part of the stored data, so the program and its option
  // travel as one argument after /d.
  EXPECT_EQ(reg_add_args("\"C:\\Program Files\\Q\\QuorvelServer.exe\" --minimized"),
            (Args{"add", key, "/v", "com.quorvel.server", "/t", "REG_SZ", "/d",
                  "\"C:\\Program Files\\Q\\QuorvelServer.exe\" --minimized", "/f"}));
  EXPECT_EQ(reg_delete_args(), (Args{"delete", key, "/v", "com.quorvel.server", "/f"}));
}

// An empty optional means that no line matched, while an empty string means that the value exists
// with no data. The cases keep the two apart.
TEST(RegQueryValueData, FindsTheValueLineOnly) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> data;
  };
  // What comes before the value line: a blank line and the key's own name, both of which the
  // search has to pass over.
  const std::string head =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n";
  // A line counts when the exact name is followed by white space, a type beginning with REG_ and
  // white space again; the rest, trimmed, is the data. So "REG_SZ \n" gives empty data, but
  // "REG_SZ\n" gives none, as nothing separates the type from the line end. A line that fails does
  // not end the search. In the Unicode case the literal is split after \x83 because the "c" that
  // follows is a hex digit and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"the usual output",
       head + "    com.quorvel.server    REG_SZ    \"C:\\Q Q\\Q.exe\" --minimized\r\n\r\n",
       "\"C:\\Q Q\\Q.exe\" --minimized"},
      {"no line end at the end", "com.quorvel.server\tREG_SZ\tdata", "data"},
      {"empty data", "com.quorvel.server REG_SZ \n", ""},
      {"a longer name that begins alike", "com.quorvel.server2    REG_SZ    other\n", std::nullopt},
      {"a type that is no REG_ type, then the real line",
       "com.quorvel.server    SZ    x\ncom.quorvel.server    REG_EXPAND_SZ    y\n", "y"},
      {"a type that runs to the line end", "com.quorvel.server    REG_SZ\n", std::nullopt},
      {"a type too short", "com.quorvel.server    REG    x\n", std::nullopt},
      {"letter case differs", "COM.QUORVEL.SERVER    REG_SZ    x\n", std::nullopt},
      {"no white space after the name", "com.quorvel.serverREG_SZ x\n", std::nullopt},
      {"Unicode white space around",
       "\xe2\x80\x83"
       "com.quorvel.server\xe2\x80\x83REG_SZ  x \xe2\x80\x83\n",
       "x"},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reg_query_value_data(c.output), c.data);
  }
}

// The second text is tried first, then the first, then a fixed sentence. Each is trimmed before it
// is judged, so " \n" counts as empty and "out" is used instead.
TEST(RegFailureText, TheFirstDetailThatIsNotEmpty) {
  EXPECT_EQ(reg_failure_text("register", {" out \n", "\r\n ERROR: Access is denied.\r\n", false}),
            "could not register the start with Windows: ERROR: Access is denied.");
  EXPECT_EQ(reg_failure_text("remove", {" out \n", " \n", false}),
            "could not remove the start with Windows: out");
  EXPECT_EQ(reg_failure_text("register", {"", "", false}),
            "could not register the start with Windows: reg.exe failed without a message");
}

// Answers each run from a list and records the arguments.
struct CannedRegExe {
  // Used up from the front, one for each run. A test has to list as many as the runs it expects,
  // since taking the front of an empty vector is undefined.
  std::vector<std::expected<RegExeOutput, GuiError>> answers;
  std::vector<Args> runs;
  // The returned function holds a pointer to this object, which therefore has to outlive the
  // RegistryAutostart it is given to and must not be moved meanwhile.
  RegExeCall call() {
    return [this](Args args) {
      runs.push_back(std::move(args));
      // Copied out before the erase, which destroys the element.
      auto answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    };
  }
};

// There is one canned answer and one recorded run, the add, so a query beforehand would show up in
// the list. The last argument of set is what appends --minimized.
TEST(RegistryAutostart, EnablingAddsWithoutAskingFirst) {
  CannedRegExe reg{{RegExeOutput{"", "", true}}, {}};
  RegistryAutostart autostart(reg.call());
  EXPECT_TRUE(autostart.set("C:\\Q Q\\Q.exe", true, true));
  EXPECT_EQ(reg.runs, (std::vector<Args>{reg_add_args("\"C:\\Q Q\\Q.exe\" --minimized")}));
}

// A query that reg.exe answers with a failure is taken as "not registered", so there is nothing to
// delete and set still succeeds.
TEST(RegistryAutostart, DisablingAnAbsentValueRunsOnlyTheQuery) {
  CannedRegExe reg{{RegExeOutput{"", "ERROR: The system was unable to find the value", false}}, {}};
  RegistryAutostart autostart(reg.call());
  EXPECT_TRUE(autostart.set("C:\\Q.exe", false, false));
  EXPECT_EQ(reg.runs, (std::vector<Args>{reg_query_args()}));
}

// The answers are in the order of the runs: the query finds the value line, then the delete
// succeeds.
TEST(RegistryAutostart, DisablingAPresentValueDeletesIt) {
  CannedRegExe reg{{RegExeOutput{"com.quorvel.server REG_SZ \"C:\\Q.exe\"\n", "", true},
                    RegExeOutput{"", "", true}},
                   {}};
  RegistryAutostart autostart(reg.call());
  EXPECT_TRUE(autostart.set("C:\\Q.exe", false, false));
  EXPECT_EQ(reg.runs, (std::vector<Args>{reg_query_args(), reg_delete_args()}));
}

// Two different failures: reg.exe ran and reported no success, which gets the "could not register"
// sentence, and reg.exe could not be run at all, whose error is passed on unchanged.
TEST(RegistryAutostart, FailuresCarryTheirTexts) {
  CannedRegExe silent{{RegExeOutput{"", "", false}}, {}};
  auto added = RegistryAutostart(silent.call()).set("C:\\Q.exe", true, false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "could not register the start with Windows: reg.exe failed without a message");

  CannedRegExe missing{{std::unexpected(GuiError::autostart("could not run reg.exe: not found"))},
                       {}};
  auto queried = RegistryAutostart(missing.call()).is_registered();
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "could not run reg.exe: not found");
}

}  // namespace
}  // namespace ferrun_gui::autostart_registry_test
