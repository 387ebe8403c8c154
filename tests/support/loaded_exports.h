// What a test expects of the library a host loaded through rmspi_host.hpp: every export resolved, and the loaded copy answering through the table.
#pragma once

#include <gtest/gtest.h>

#include "rmspi_host.hpp"

namespace rmspi::test {

inline void expectEveryExportAnswers(const host::ScannerLibrary& library) {
    int resolved = 0;
    host::forEachExport(library, [&](const char* name, auto function) {
        EXPECT_NE(function, nullptr) << name;
        resolved += function != nullptr;
    });
    EXPECT_EQ(resolved, 15);
    RmspiVersionInfo version{};
    EXPECT_EQ(library.getVersionInfo(&version), 1);
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 4);
}

}  // namespace rmspi::test
