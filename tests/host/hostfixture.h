// A fixture that loads a fresh copy of the plug-in for each test, as the
// mail server loads it, so that no process-wide state leaks between tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib.h"
#include "pluginversion.h"
#include "testsupport.h"

namespace tolveav::test {

// The version text's first line, with the version that the build gives the
// plug-in.
inline constexpr char kVersionLine[] = "TOLVEAV Version " TOLVEAV_VERSION_TEXT;

// The library under test, from the command line's --library=PATH.
const std::string& LibraryPath();

// The plug-in reports a start of the service or of the updater that the
// system failed on its own (sys::kStartFailureOfItsOwn: Wine, about one
// start in several thousand) as it must report any failed start, and the
// test that drove it may then fail for no fault of the plug-in's. The
// fixture notes each such report (Initialize's result, SimpleUpdate's
// message, the log's "Error starting tolveav process" lines), and a failed
// test that met one is run once more in a fresh process once the others
// have run (see main).
void NoteStartFailureOfItsOwn();

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a fresh copy of the library, as a restarted mail server would:
    // the process-wide state starts anew.
    void Reload();
    // InitializeScanner with the base folder; returns its result.
    int32_t Initialize(int32_t version = 1);
    // DoSimpleUpdate; returns its result.
    int32_t SimpleUpdate(char* title, char* message);
    // Creates tolveav.log in the base folder, so that initialisation opens it.
    void EnableDefaultLog();
    // The log's lines without their time stamps.
    std::vector<std::string> LogMessages();
    void WriteSettings(const std::string& body);

    // One ScanFile call with the item's bytes; the records start filled with
    // markers so that untouched fields show.
    struct Scanned {
        int32_t result;
        int32_t error;          // the error-code cell, 77 when untouched
        int32_t reserved;       // 55 when untouched
        int32_t infected;       // 66 when untouched
        std::string name;       // details bytes 0-255 up to their NUL
        std::string threat;     // details bytes 256-305 up to their NUL
        std::string details;    // all 306 bytes of the details buffer
        bool dataUnchanged;     // the host's bytes are as they were
    };
    Scanned Scan(const std::string& bytes, const std::string& name = "item.eml");
    // The host's record of an item held in data, its name cut to 255 characters.
    static ScanRequest Request(const std::vector<unsigned char>& data, const std::string& name);

    TempDir dir;
    std::string base;  // base folder handed to InitializeScanner
    host::HostLibrary plugin;
    char shortName[kShortNameSize];
    char displayName[kDisplayNameSize];
    int32_t outValue = -1;
};

}  // namespace tolveav::test
