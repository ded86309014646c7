// Ini value lists: numbered keys of a section read into a linked list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "common/ll.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

// Tests the readers that append an ini section's values to a linked list and return how many they
// appended. The fixture writes the ini file into a temporary directory and stores its path under
// the registry value KL_INI. texts copies each element, read as a C string, in list order.
std::vector<std::string> texts(LL l) {
    std::vector<std::string> v;
    for (void* e = FirstElmLL(l); IsElmLL(e); e = NextElmLL(e)) v.emplace_back(static_cast<char*>(e));
    return v;
}

class IniListTest : public ::testing::Test {
protected:
    IniListTest() : reg_("KL_REGISTRY_ROOT", tmp_.file("reg")), redude_("REDUDE_INI", "") {}
    void register_ini(const std::string& text) {
        std::string ini = tmp_.file("kl.ini");
        kltest::write_file(ini, text);
        ASSERT_TRUE(plat_reg_set(KL_INSTALL_KEY, "KL_INI", ini.data(), ini.size(), true));
    }
    kltest::TempDir tmp_;
    kltest::ScopedEnv reg_;
    kltest::ScopedEnv redude_;
};

}  // namespace

TEST_F(IniListTest, NumberedKeysInFileOrderAppendedToTheList) {
    // host2 and host1 are read in file order; bare host, zero-padded host02 and host3 of [Other]
    // are not. The count 2 covers only new values, and "old" stays first.
    register_ini("[Hosts]\nhost2=beta\nhost=plain\nhost02=padded\nhost1=alpha\n[Other]\nhost3=gamma\n");
    LL l = ConsLL();
    InsLastLLf(l, 4, "old");
    char err[256] = "stale";
    EXPECT_EQ(i_READ_INI_LIST(nullptr, "Hosts", "host", l, err, sizeof err), 2) << err;
    EXPECT_EQ(texts(l), (std::vector<std::string>{"old", "beta", "alpha"}));

    EmptyLL(l);
    // Given the file path directly, the same section and key yield only the bare key's value.
    EXPECT_EQ(i_GetPrivateProfileList(tmp_.file("kl.ini").c_str(), "Hosts", "host", l, err, sizeof err), 1) << err;
    EXPECT_EQ(texts(l), (std::vector<std::string>{"plain"}));
    DestLL(l);
}

TEST_F(IniListTest, FailureTexts) {
    LL l = ConsLL();
    char err[256];
    EXPECT_EQ(i_READ_INI_LIST("KL_INI", "Hosts", "host", l, err, sizeof err), 0);
    EXPECT_STREQ(err, "i_READ_INI_LIST: i_GET_ROOT_FOR_INI() failed");

    register_ini("[Hosts]\nhost=plain\n");
    EXPECT_EQ(i_READ_INI_LIST(nullptr, "Hosts", "host", l, err, sizeof err), 0);
    EXPECT_STREQ(err, "i_READ_INI_LIST: No values for [host#] found in KL_INI");
    EXPECT_EQ(SizeLL(l), 0);
    DestLL(l);
}
