// The settings file and the server list.
#include "settings.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace tolveav {
namespace {

// One servers value and the list of entries it must produce.
struct ServerCase {
    const char* value;
    std::vector<ServerEntry> entries;
};

// The value is split at every single space, so two spaces in a row give an empty host. Without a
// colon the port is 3313. After the first colon, digits are read up to the first non-digit
// ("3310x" gives 3310, "a:1:2" gives 1) and reduced to 16 bits: 70000 - 65536 = 4464, and -1 gives
// 65535.
TEST(ServerList, BuildsEntriesFromTheServersValue) {
    const ServerCase cases[] = {
        {"127.0.0.1:3313", {{"127.0.0.1", 3313}}},
        {"", {{"", 3313}}},
        {"mail1:3310 mail2", {{"mail1", 3310}, {"mail2", 3313}}},
        {"a  b", {{"a", 3313}, {"", 3313}, {"b", 3313}}},
        {" a  b ", {{"", 3313}, {"a", 3313}, {"", 3313}, {"b", 3313}, {"", 3313}}},
        {"host:", {{"host", 0}}},
        {"host:abc", {{"host", 0}}},
        {"host:3310x", {{"host", 3310}}},
        {"host:70000", {{"host", 4464}}},
        {"host:-1", {{"host", 65535}}},
        {"host:99999999999", {{"host", 65535}}},
        {"host:-99999999999", {{"host", 0}}},
        {"host:\t+3310", {{"host", 3310}}},
        {":3310", {{"", 3310}}},
        {"a:1:2", {{"a", 1}}},
        {"host :3310", {{"host", 3313}, {"", 3310}}},
        {"host: 3310", {{"host", 0}, {"3310", 3313}}},
        {"::1", {{"", 0}}},
        {"a\tb:1", {{"a\tb", 1}}},
        {"[::1]:3310", {{"[", 0}}},
    };
    for (const ServerCase& c : cases) {
        ServerList list;
        BuildServerList(c.value, list);
        EXPECT_EQ(list, c.entries) << "servers=\"" << c.value << "\"";
    }
}

// Each space ends a piece, so 999 spaces give 1000 empty pieces.
TEST(ServerList, NSpacesGiveNPlusOnePieces) {
    std::string value(999, ' ');
    EXPECT_EQ(SplitServerList(value).size(), 1000u);
}

// BuildServerList never clears the list, so a caller that rebuilds must empty it first or the
// entries are doubled.
TEST(ServerList, EveryBuildAppends) {
    ServerList list;
    BuildServerList("a b", list);
    BuildServerList("a b", list);
    EXPECT_EQ(list, (ServerList{{"a", 3313}, {"b", 3313}, {"a", 3313}, {"b", 3313}}));
}

class LoadSettings : public ::testing::Test {
protected:
    void Load() { LoadScannerSettings(dir.str().c_str(), settings, logfile); }
    void WriteIni(const char* name, const std::string& content) {
        test::WriteFile(dir.file(name), content);
    }

    test::TempDir dir;
    ScannerSettings settings;
    // Prefilled with "stale" to show that Load always overwrites it, even when no file is found.
    char logfile[kPathSize] = "stale";
};

TEST_F(LoadSettings, WithoutAFileKeepsTheBuiltInValues) {
    Load();
    EXPECT_STREQ(settings.servers, "127.0.0.1:3313");
    EXPECT_FALSE(settings.encrypt);
    EXPECT_TRUE(settings.autostart);
    EXPECT_TRUE(settings.autorestart);
    EXPECT_TRUE(settings.detectserver);
    EXPECT_EQ(settings.startwait, 120);
    EXPECT_EQ(settings.connectwait, 10);
    EXPECT_EQ(settings.restartcount, 3);
    EXPECT_STREQ(logfile, "");
}

// Any nonzero number switches a flag on: encrypt=2 and detectserver=-1 both give true. Negative
// and zero waits are kept as written.
TEST_F(LoadSettings, ReadsEveryKey) {
    WriteIni("tolveav.ini",
             "[tolveav]\nservers=a:1 b\nencrypt=2\nautostart=0\nautorestart=0\ndetectserver=-1\n"
             "startwait=-5\nconnectwait=0\nrestartcount=9\nlogfile=some.log\n");
    Load();
    EXPECT_STREQ(settings.servers, "a:1 b");
    EXPECT_TRUE(settings.encrypt);
    EXPECT_FALSE(settings.autostart);
    EXPECT_FALSE(settings.autorestart);
    EXPECT_TRUE(settings.detectserver);
    EXPECT_EQ(settings.startwait, -5);
    EXPECT_EQ(settings.connectwait, 0);
    EXPECT_EQ(settings.restartcount, 9);
    EXPECT_STREQ(logfile, "some.log");
}

// Values set in the struct before the load are not kept. A key missing from a file that exists
// takes its built-in default, so encrypt goes back to false and connectwait to 10.
TEST_F(LoadSettings, MissingKeysTakeTheirDefaults) {
    settings.encrypt = true;
    settings.connectwait = 99;
    WriteIni("tolveav.ini", "[tolveav]\nstartwait=7\n");
    Load();
    EXPECT_STREQ(settings.servers, "127.0.0.1:3313");
    EXPECT_FALSE(settings.encrypt);
    EXPECT_EQ(settings.startwait, 7);
    EXPECT_EQ(settings.connectwait, 10);
}

// tolveav.ini is used once it exists, even without a [tolveav] section, and tolve.ini is then not
// read at all.
TEST_F(LoadSettings, PrefersTolveavIniOverTolveIni) {
    WriteIni("tolveav.ini", "[other]\nservers=x\n");
    WriteIni("tolve.ini", "[tolveav]\nservers=from-tolve-ini\n");
    Load();
    EXPECT_STREQ(settings.servers, "127.0.0.1:3313");
}

TEST_F(LoadSettings, ReadsTolveIniWhenAlone) {
    WriteIni("tolve.ini", "[tolveav]\nservers=from-tolve-ini\nlogfile=x.log\n");
    Load();
    EXPECT_STREQ(settings.servers, "from-tolve-ini");
    EXPECT_STREQ(logfile, "x.log");
}

// With no file, the settings keep what the earlier call read, but logfile is still emptied.
TEST_F(LoadSettings, AWithoutFileCallKeepsWhatAnEarlierCallRead) {
    WriteIni("tolveav.ini", "[tolveav]\nservers=kept\nconnectwait=4\nlogfile=a.log\n");
    Load();
    std::filesystem::remove(dir.file("tolveav.ini"));
    Load();
    EXPECT_STREQ(settings.servers, "kept");
    EXPECT_EQ(settings.connectwait, 4);
    EXPECT_STREQ(logfile, "");
}

// servers is cut to 999 characters and logfile to 259.
TEST_F(LoadSettings, CutsLongValues) {
    std::string servers(1200, 's');
    std::string log(400, 'l');
    WriteIni("tolveav.ini", "[tolveav]\nservers=" + servers + "\nlogfile=" + log + "\n");
    Load();
    EXPECT_EQ(std::string(settings.servers), servers.substr(0, 999));
    EXPECT_EQ(std::string(logfile), log.substr(0, 259));
}

TEST(LoadSettingsPath, ABaseDirectoryTooLongForThePathIsCut) {
    // The settings path is cut at 259 characters and used as cut: a base
    // directory of 259 characters leaves no room for the file name, so no
    // file is found and nothing fails.
    ScannerSettings settings;
    char logfile[kPathSize];
    // 259 characters, the full length at which the settings path is cut.
    std::string base(259, 'd');
    LoadScannerSettings(base.c_str(), settings, logfile);
    EXPECT_STREQ(settings.servers, "127.0.0.1:3313");
    EXPECT_STREQ(logfile, "");
}

}  // namespace
}  // namespace tolveav
