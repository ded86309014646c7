// A data store test bed: its own service ini, configuration directory,
// storage directory, log and process-local channel table.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.h"
#include "datastore/datastore.h"
#include "datastore/ds_internal.h"
#include "support/test_support.h"

namespace kltest {

class DsFixture : public ::testing::Test {
protected:
    // Log and data store state are reset first; the ini names conf() as vuza_conf and tmp_/logs as
    // the log directory, conf and storage are created before OpenLog, and a failing OpenLog shows
    // its message in the assertion.
    void SetUp() override {
        LogResetForTest();
        ds_reset_for_test();
        write_file(tmp_.file("vuza.ini"), "[VUZA_Server]\nvuza_conf=" + conf() + "\n[VUZA_Logging]\nLog_Directory=" +
                                              tmp_.file("logs") + "\nLog_Levels=5\n[VUZA_Thread]\n");
        mkdir(conf().c_str(), 0700);
        mkdir(storage().c_str(), 0700);
        char err[512];
        ASSERT_EQ(0, OpenLog("vuza_ftp", false, err, sizeof err)) << err;
        // The table is zero-filled by calloc, and FreeDeleter releases it with the matching free.
        table_.reset(static_cast<DataStoreTable*>(calloc(1, sizeof(DataStoreTable))));
    }
    void TearDown() override {
        ds_reset_for_test();
        LogResetForTest();
    }

    std::string conf() const { return tmp_.file("conf"); }
    std::string storage() const { return tmp_.file("storage"); }
    std::string Tmp(const std::string& name) const { return tmp_.file(name); }
    DataStoreTable* table() { return table_.get(); }
    std::string Log() const { return read_file(LogGetPath()); }
    // The current channel's status text, or "(no channel)" when there is none.
    static std::string Status() { return DSCurrentChannel() ? DSCurrentChannel()->szStatus : "(no channel)"; }

    // <conf>/<device>.ini with the storage directory and the given lines.
    void WriteMedia(const std::string& device, const std::string& disk_store_lines) {
        // storage_location comes first in [DISK_STORE]; the caller's lines follow unchanged.
        write_file(conf() + "/" + device + ".ini",
                   "[DISK_STORE]\nstorage_location=" + storage() + "\n" + disk_store_lines);
    }

    struct FreeDeleter {
        void operator()(void* p) const { free(p); }
    };
    // Declared before the ScopedEnv members, whose initializers call tmp_.file.
    TempDir tmp_;
    ScopedEnv ini_{"KL_VUZA_INI", tmp_.file("vuza.ini")};
    ScopedEnv reg_{"KL_REGISTRY_ROOT", tmp_.file("registry")};
    ScopedEnv events_{"KL_EVENT_LOG_FILE", tmp_.file("events.log")};
    // Declared last, so it is freed first when the fixture is destroyed.
    std::unique_ptr<DataStoreTable, FreeDeleter> table_;
};

}  // namespace kltest
