/*
 * Makes sure that numbers written into file names and diagnostics keep a decimal point whatever
 * the numeric locale. The first test switches to a comma locale for its own scope and calls real
 * users of the formatting. The second checks the shared formatter directly against fixed texts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CommaLocale.h"
#include "Decimal.h"
#include "RecoveryAudio.h"
#include "SpeechGate.h"
#include "Uuid.h"

using namespace lumeno;

namespace {

// Builds 16-bit little-endian samples of one constant value, 24 for each millisecond, so 100 ms
// gives 2400 samples or 4800 bytes.
std::string samples(std::int16_t value, int milliseconds) {
    std::string pcm;
    for (int i = 0; i < milliseconds * 24; ++i) {
        // The unsigned copy makes the shift below bring in zeros for negative samples too.
        const auto word = static_cast<std::uint16_t>(value);
        pcm.push_back(static_cast<char>(word & 0xff));
        pcm.push_back(static_cast<char>(word >> 8));
    }
    return pcm;
}

}  // namespace

// A Qt application applies the user's locale to printf; what the service and the files read must not
// change with it.
TEST(CommaLocale, NumbersWrittenOutKeepTheirDecimalPoint) {
    lumeno::testing::ScopedCommaNumbers comma;
    if (!comma.active()) GTEST_SKIP() << "localedef could not make a locale with a decimal comma";

    const auto uuid = *Uuid::parse("0F2E9A5C-1B7D-4E3A-9C1F-2A3B4C5D6E7F");
    EXPECT_EQ(RecoveryAudio::segmentName(1797337752.742553, uuid),
              "00000001797337752.742553-0F2E9A5C-1B7D-4E3A-9C1F-2A3B4C5D6E7F.wav");

    SpeechGate gate;
    gate.consume(samples(16384, 100), 1.0);  // -6.02 dBFS
    EXPECT_EQ(gate.diagnostics().at("gate_peak_dbfs"), "-6.0");
}

// Exact ties go to the even digit, so -13.25 gives -13.2 and 12.5 gives 12. The width is a minimum
// that puts zeros after the sign, and longer numbers are not cut.
TEST(Decimal, FixedMatchesPrintfInTheCLocale) {
    struct Case {
        double value;
        int decimals;
        std::size_t width;
        const char* text;
    };
    const std::vector<Case> cases = {
        {-13.25, 1, 0, "-13.2"},         {-13.26, 1, 0, "-13.3"},  {0, 1, 0, "0.0"},
        {-0.04, 1, 0, "-0.0"},           {-160, 1, 0, "-160.0"},   {1741356309.250123, 6, 24, "00000001741356309.250123"},
        {-1.5, 6, 12, "-0001.500000"},   {12.5, 0, 0, "12"},       {123456.5, 1, 3, "123456.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decimal::fixed(c.value, c.decimals, c.width), c.text) << c.value;
    }
}
