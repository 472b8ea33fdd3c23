// Overlay's directories in mount's data and fsconfig's values: each translated, the other options
// as they were, and what could be read two ways refused.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dispatch/mount_data.h"

namespace
{

// A translation that puts "/host" in front, and finds no "missing".
int to_host(void *, const char *guest, char host[OVRIN_PATH_MAX])
{
    if (strcmp(guest, "missing") == 0)
        return -ENOENT;
    snprintf(host, OVRIN_PATH_MAX, "/host/%s", guest);
    return 0;
}

struct OptionsCase {
    const char *name;
    const char *data;
    int status;
    const char *result;
};

const OptionsCase OPTIONS_CASES[] = {
    {"Directories", "lowerdir=a:b,upperdir=u,workdir=w", 0,
     "lowerdir=/host/a:/host/b,upperdir=/host/u,workdir=/host/w"},
    {"OtherOptionsStay", "index=on,lowerdir=a,xino=auto", 0, "index=on,lowerdir=/host/a,xino=auto"},
    {"DataOnlyLayers", "lowerdir=a::d", 0, "lowerdir=/host/a::/host/d"},
    {"EscapedSeparator", "lowerdir=a\\:b,upperdir=u", -EPERM, ""},
    {"MissingDirectory", "lowerdir=a:missing", -ENOENT, ""},
};

class OverlayOptions : public testing::TestWithParam<OptionsCase>
{
};

TEST_P(OverlayOptions, TranslateEveryDirectory)
{
    const OptionsCase &test_case = GetParam();
    std::string result;
    EXPECT_EQ(translate_overlay_options(test_case.data, &result, to_host, nullptr),
              test_case.status);
    if (test_case.status == 0) {
        EXPECT_EQ(result, test_case.result);
    }
}

INSTANTIATE_TEST_SUITE_P(Data, OverlayOptions, testing::ValuesIn(OPTIONS_CASES),
                         [](const testing::TestParamInfo<OptionsCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(OverlayKeys, OneLayerPerAddedKey)
{
    std::string result;
    EXPECT_TRUE(is_overlay_directory_key("lowerdir+"));
    EXPECT_FALSE(is_overlay_directory_key("source"));
    // "lowerdir+" adds one layer: a ':' is part of its name.
    EXPECT_EQ(translate_overlay_directories("lowerdir+", "a:b", &result, to_host, nullptr), 0);
    EXPECT_EQ(result, "/host/a:b");
}

} // namespace
