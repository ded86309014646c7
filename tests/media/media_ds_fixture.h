// The media path over the data-store switch, for the tests: the fixture of
// the store tests with the switch turned to the data store, device "DISK_A"
// selected and the list directory in the test's directory; the saveset
// handle and the adapter are put back afterwards.
#pragma once
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "datastore/ds_test_support.h"
#include "media/media.h"

namespace kltest {

class MediaDsFixture : public DsFixture {
protected:
    VUZA_THREAD_INFO ti{};

    void SetUp() override {
        DsFixture::SetUp();
        kms_reset_session();
        kms_use_data_store();
        cm_copy_field(gc_device_name, "DISK_A");
        ti.datastore_selected = 1;
        char v[512];
        cm_strlcpy(v, Tmp("").c_str(), sizeof v);
        vuda('w', "gv_rw_kmslis", v);
    }
    void TearDown() override {
        SavesetHandle* h = DS_Block_Handle();
        DS_Abort_Saveset(h);
        if (h->pDataFile) fclose(h->pDataFile);
        DS_InitHandle(h);
        kms_set_data_store_adapter(nullptr);
        DsFixture::TearDown();
    }
};

// n bytes that do not compress or deduplicate, the same for the same seed.
inline std::vector<unsigned char> random_bytes(size_t n, int seed) {
    std::vector<unsigned char> b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

}  // namespace kltest
