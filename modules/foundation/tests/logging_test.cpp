#include <gtest/gtest.h>

#include "foundation/logging.hpp"

namespace {

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = logging::threshold(); }
    void TearDown() override { logging::set_threshold(saved_); }
    logging::Level saved_{};
};

TEST_F(LoggingTest, FormatsAndCapturesEnabledMessages) {
    logging::set_threshold(logging::Level::info);
    logging::ScopedCapture capture;
    logging::info("modules/x", "port={} inverted={} ratio={}", 3, true, 0.004363323129985824);
    logging::logf(logging::Level::debug, "modules/x", "hidden {}", 1);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logging::Level::info);
    EXPECT_EQ(records[0].source, "modules/x");
    EXPECT_EQ(records[0].text, "port=3 inverted=true ratio=0.004363323129985824");
}

TEST_F(LoggingTest, ThresholdFiltersLowerLevels) {
    logging::set_threshold(logging::Level::warn);
    EXPECT_FALSE(logging::is_enabled_for(logging::Level::info, "s"));
    EXPECT_TRUE(logging::is_enabled_for(logging::Level::warn, "s"));
    EXPECT_TRUE(logging::is_enabled_for(logging::Level::error, "s"));
    logging::set_threshold(logging::Level::off);
    EXPECT_FALSE(logging::is_enabled_for(logging::Level::error, "s"));
}

TEST(LoggingLevels, ParsesNamesIgnoringCase) {
    struct Case {
        const char* name;
        bool ok;
        logging::Level level;
    };
    const Case cases[] = {{"debug", true, logging::Level::debug}, {"INFO", true, logging::Level::info},
                          {"Warning", true, logging::Level::warn}, {"warn", true, logging::Level::warn},
                          {"error", true, logging::Level::error},  {"off", true, logging::Level::off},
                          {"loud", false, logging::Level::info},   {"", false, logging::Level::info}};
    for (const auto& c : cases) {
        logging::Level level = logging::Level::info;
        EXPECT_EQ(logging::parse_level(c.name, level), c.ok) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
}

}  // namespace
