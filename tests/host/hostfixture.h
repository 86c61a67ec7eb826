// A fixture that loads a fresh copy of the plug-in for each test, as the
// mail server loads it, so that no process-wide state leaks between tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib.h"
#include "testsupport.h"

namespace tolveav::test {

// The library under test, from the command line's --library=PATH.
const std::string& LibraryPath();

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // InitializeScanner with the base folder; returns its result.
    int32_t Initialize(int32_t version = 1);
    // Creates tolveav.log in the base folder, so that initialisation opens it.
    void EnableDefaultLog();
    // The log's lines without their time stamps.
    std::vector<std::string> LogMessages();
    void WriteSettings(const std::string& body);

    TempDir dir;
    std::string base;  // base folder handed to InitializeScanner
    host::HostLibrary plugin;
    char shortName[kShortNameSize];
    char displayName[kDisplayNameSize];
    int32_t outValue = -1;
};

}  // namespace tolveav::test
