// The client's parts that need no server: CSV reading, how binary values show, the password
// file and the settings from the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/args.h"
#include "client/format.h"
#include "client/login.h"
#include "client/shell.h"

namespace {

using qcli::Cell;

// Each case gives one input and the records it must yield, compared whole, so a wrong field count
// fails as well as a wrong value. A Cell is either text or nullopt, which is how a null stays
// apart from an empty string.
TEST(QuirnCsv, ReadsWhatRfc4180Allows) {
    struct Case {
        const char* text;
        std::vector<std::vector<Cell>> want;
    };
    const Case cases[] = {
        {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},  // no line end at the end
        {"\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}},
        {"\"two\nlines\",z\n", {{"two\nlines", "z"}}},
        {"1,,\"\"\n", {{"1", std::nullopt, ""}}},  // unquoted empty is null, quoted is empty
        {"\n\na,b\n\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},  // blank lines are no records
        // ... except where a record has one field: there a blank line is a null
        {"\na\r\n\r\n1\n\n", {{"a"}, {std::nullopt}, {"1"}, {std::nullopt}}},
        {"a\n\"\"\n", {{"a"}, {""}}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<Cell>> got;
        std::string error;
        ASSERT_TRUE(qcli::parseCsv(c.text, ',', got, error)) << c.text << ": " << error;
        EXPECT_EQ(got, c.want) << c.text;
    }
    // With a null text, only that text unquoted is null; the lines are the file's.
    std::vector<std::vector<Cell>> got;
    std::vector<size_t> lines;
    std::string error;
    ASSERT_TRUE(qcli::parseCsv("a,b\r\nNULL,\"NULL\"\r\n,\"two\r\nlines\"\r\nx,y\r\n", ',', got,
                               error, "NULL", &lines));
    // In the third record the unquoted empty field comes back as an empty string: once a null text
    // is named, emptiness no longer means null.
    EXPECT_EQ(got, (std::vector<std::vector<Cell>>{
                       {"a", "b"}, {std::nullopt, "NULL"}, {"", "two\r\nlines"}, {"x", "y"}}));
    EXPECT_EQ(lines, (std::vector<size_t>{1, 2, 3, 5}));
    // The line end after the open quote belongs to the field, so the input runs out inside it and
    // the whole call fails.
    EXPECT_FALSE(qcli::parseCsv("a,\"open\n", ',', got, error));
    EXPECT_NE(error.find("not closed"), std::string::npos);
}

TEST(QuirnBinary, ValuesThatAreNotTextShowAsHex) {
    EXPECT_EQ(qcli::shownValue("plain"), "plain");
    EXPECT_EQ(qcli::shownValue("汉字 \xEF\xBF\xBD"), "汉字 \xEF\xBF\xBD");  // a real U+FFFD
    // The explicit length of 3 keeps the bytes after the NUL. One such byte turns the whole value
    // into hex: 61 00 62 rather than a mix of letters and escapes.
    EXPECT_EQ(qcli::shownValue(std::string("a\0b", 3)), "\\x610062");
    EXPECT_EQ(qcli::shownValue("\xFF\x10"), "\\xff10");
    EXPECT_EQ(qcli::shownValue("\xE6\xB1"), "\\xe6b1");  // a character cut in two

    // CSV carries the hex form too, never raw NUL or 0xFF bytes.
    qcli::ResultTable t;
    t.columns = {"b"};
    t.rows = {{std::string("\0\xFF", 2)}};
    qcli::FormatOptions csv;
    csv.mode = qcli::OutputMode::kCsv;
    std::ostringstream out;
    qcli::printTable(out, t, csv);
    EXPECT_EQ(out.str(), "b\r\n\\x00ff\r\n");
}

class QuirnPassFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quirnpass-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = (dir_ / "pass").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream is closed at the end of its statement, so the text is on file before
    // chmod runs. chmod sets the exact mode, which the umask would otherwise alter at creation.
    void write(const std::string& text, mode_t mode) {
        std::ofstream(path_) << text;
        ::chmod(path_.c_str(), mode);
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(QuirnPassFile, FirstMatchingLineWinsAndStarsMatchAnything) {
    // The file holds b\:ob for bob: the backslash makes the colon part of the password instead of
    // a field separator.
    write("# comment\nother:4409:admin:no\nlocalhost:4409:bob:b\\:ob\n*:*:admin:star\n", 0600);
    std::string pw, warning;
    ASSERT_TRUE(qcli::passwordFromFile(path_, "localhost", 4409, "bob", pw, warning));
    EXPECT_EQ(pw, "b:ob");
    // For admin the first line fails on the host and the second on the user, so the search reaches
    // the line with the stars.
    ASSERT_TRUE(qcli::passwordFromFile(path_, "localhost", 4409, "admin", pw, warning));
    EXPECT_EQ(pw, "star");
    EXPECT_FALSE(qcli::passwordFromFile(path_, "localhost", 4409, "carol", pw, warning));
    EXPECT_TRUE(warning.empty());
}

TEST_F(QuirnPassFile, AFileOthersMayReadIsRefused) {
    // Each mode gives the group or the others at least one right: 0640 and 0660 only the group,
    // 0604 only the others, 0644 both.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        write("*:*:*:secret\n", mode);
        std::string pw, warning;
        EXPECT_FALSE(qcli::passwordFromFile(path_, "h", 1, "u", pw, warning)) << mode;
        EXPECT_NE(warning.find("0600"), std::string::npos) << warning;
        EXPECT_TRUE(pw.empty());
    }
    std::string pw, warning;
    EXPECT_FALSE(qcli::passwordFromFile((dir_ / "missing").string(), "h", 1, "u", pw, warning));
    EXPECT_TRUE(warning.empty());  // no file is no warning
}

TEST(QuirnSettings, EnvironmentGivesDefaultsTheCommandLineOverrides) {
    ::setenv("QUIRN_HOST", "db.example", 1);
    ::setenv("QUIRN_PORT", "5000", 1);
    ::setenv("QUIRN_USER", "reader", 1);
    qcli::Options o;
    std::string error;
    // The environment goes in first and parseArgs then writes over the same Options: the port goes
    // from 5000 to 6000, while host and user stay as the environment set them.
    ASSERT_TRUE(qcli::applyEnvironment(o, error));
    const char* argv[] = {"quirn", "-p", "6000"};
    ASSERT_TRUE(qcli::parseArgs(3, argv, o, error));
    EXPECT_EQ(o.host, "db.example");
    EXPECT_EQ(o.port, 6000);
    EXPECT_EQ(o.user, "reader");
    ::setenv("QUIRN_PORT", "70000", 1);
    qcli::Options bad;
    // 70000 is a number but lies above 65535, and the message has to name the variable so that the
    // user knows where the bad port came from.
    EXPECT_FALSE(qcli::applyEnvironment(bad, error));
    EXPECT_NE(error.find("QUIRN_PORT"), std::string::npos);
    ::unsetenv("QUIRN_HOST");
    ::unsetenv("QUIRN_PORT");
    ::unsetenv("QUIRN_USER");

    const char* flags[] = {"quirn", "-V", "-?", "-x"};
    qcli::Options f;
    ASSERT_TRUE(qcli::parseArgs(4, flags, f, error)) << error;
    EXPECT_TRUE(f.version && f.help && f.format.expanded);
}

TEST(QuirnHost, NamesResolveToDottedAddresses) {
    std::string address, error;
    ASSERT_TRUE(qcli::resolveHost("localhost", address, error)) << error;
    // rfind with position 0 tests only the start of the string, so localhost may map to any
    // address that begins with 127.
    EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
    ASSERT_TRUE(qcli::resolveHost("127.0.0.1", address, error));
    EXPECT_EQ(address, "127.0.0.1");
    // A name that fails without asking any name server.
    EXPECT_FALSE(qcli::resolveHost("", address, error));
    EXPECT_NE(error.find("cannot resolve"), std::string::npos);
}

}  // namespace
