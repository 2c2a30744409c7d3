/*
 * Checks Format, a printf-style formatter over a wide format string and a TVarRecArray packed by
 * GA. It is run against a table of expected outputs, and then against malformed specs and
 * mismatched arguments, which must raise EConvertError with a message naming the format. The last
 * test checks that GA keeps argument order, tags each argument with its kind and stores its own
 * copy of texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "uLog.h"

namespace {

// One table row; the mismatch test ignores expected and only checks that Format raises.
struct FormatCase {
    const wchar_t* fmt;
    TVarRecArray args;
    std::wstring expected;
};

// Builds the expected %p text: two uppercase hex digits per pointer byte, most significant nibble
// first, zero-padded. On a 64-bit build 0x1234 gives 0000000000001234; on a 32-bit build it gives
// 00001234.
std::wstring PointerText(uintptr_t p) {
    std::wstring hex;
    for (int i = int(sizeof(void*) * 2) - 1; i >= 0; --i) hex += L"0123456789ABCDEF"[(p >> (4 * i)) & 0xF];
    return hex;
}

TEST(Format, Table) {
    // The argument's C++ type sets the printed width: an int -1 gives 4294967295 or eight F's, an
    // int64_t -1 gives sixteen F's. Precision is a minimum digit count and never a cut, so
    // 0x123456789 under %.8x keeps all nine digits. After an indexed spec such as %1:, a plain
    // spec takes the next argument, so "%1:s %s" over a, b, c prints "b c". Extra arguments are
    // ignored.
    const FormatCase cases[] = {
        {L"", {}, L""},
        {L"plain text", {}, L"plain text"},
        {L"%d", GA(42), L"42"},
        {L"%d", GA(-5), L"-5"},
        {L"%.5d", GA(-12), L"-00012"},
        {L"%5d|", GA(42), L"   42|"},
        {L"%-5d|", GA(42), L"42   |"},
        {L"%*d", GA(4, 7), L"   7"},
        {L"%u", GA(-1), L"4294967295"},
        {L"%d", GA(4294967295u), L"4294967295"},
        {L"%x", GA(255), L"FF"},
        {L"%X", GA(255), L"FF"},
        {L"%x", GA(-1), L"FFFFFFFF"},
        {L"0x%.8x", GA(255), L"0x000000FF"},
        {L"0x%.8x", GA(0x123456789ULL), L"0x123456789"},
        {L"0x%.16x", GA(0x7FF6ABCD12345678ULL), L"0x7FF6ABCD12345678"},
        {L"0x%.16x", GA(uint64_t(0x1000)), L"0x0000000000001000"},
        {L"%x", GA(int64_t(-1)), L"FFFFFFFFFFFFFFFF"},
        {L"%d", GA(int64_t(1) << 40), L"1099511627776"},
        {L"%d", GA(INT64_MIN), L"-9223372036854775808"},
        {L"%u", GA(UINT64_MAX), L"18446744073709551615"},
        {L"0x%.8x => [0x%.8x] :: %s", GA(0x401000u, 0x10001234u, "KERNEL32_X86.Sleep"),
         L"0x00401000 => [0x10001234] :: KERNEL32_X86.Sleep"},
        {L"%s", GA(L"wide \x00e9"), L"wide \x00e9"},
        {L"%s", GA("narrow"), L"narrow"},
        {L"%s", GA(std::string("std")), L"std"},
        {L"%s", GA(std::wstring(L"wstd")), L"wstd"},
        {L"%s%s", GA('c', L'w'), L"cw"},
        {L"%.3s", GA("abcdef"), L"abc"},
        {L"[%6s]", GA("ab"), L"[    ab]"},
        {L"[%-6s]", GA("ab"), L"[ab    ]"},
        {L"100%%", {}, L"100%"},
        {L"%d%%", GA(5), L"5%"},
        {L"%1:s %0:s", GA("a", "b"), L"b a"},
        {L"%1:s %s", GA("a", "b", "c"), L"b c"},
        {L"%0:s-%0:s", GA("r"), L"r-r"},
        {L"%d", GA(1, 2, 3), L"1"},
        {L"[%d: %s]", GA(5, L"Access denied"), L"[5: Access denied]"},
        {L"%p", GA(reinterpret_cast<const void*>(uintptr_t(0x1234))), PointerText(0x1234)},
        {L"%f", GA(3.14159), L"3.14"},
        {L"%.3f", GA(2.0), L"2.000"},
        {L"%f", GA(-0.5), L"-0.50"},
        {L"%e", GA(1000.0), L"1.00000000000000E+003"},
        {L"%n", GA(1234567.891), L"1,234,567.89"},
        {L"%g", GA(0.5), L"0.5"},
    };
    for (const FormatCase& c : cases) {
        // The index is the row's offset in the array, so a failure names its row.
        SCOPED_TRACE(testing::Message() << "format index " << (&c - cases));
        std::wstring got;
        // ASSERT leaves the test at the first row that throws, since got would then hold nothing
        // to compare.
        ASSERT_NO_THROW(got = Format(c.fmt, c.args));
        EXPECT_EQ(got, c.expected);
    }
}

// Each row has an argument of the wrong kind, too few arguments, an index past the end, a
// non-integer * width, or a spec that is cut short, unknown, or has a precision point without
// digits.
TEST(Format, MismatchRaisesConvertError) {
    const FormatCase cases[] = {
        {L"%d", GA("text"), L""},
        {L"%d", {}, L""},
        {L"%d %d", GA(1), L""},
        {L"%s", GA(5), L""},
        {L"%x", GA(1.5), L""},
        {L"%u", GA(L"w"), L""},
        {L"%f", GA(1), L""},
        {L"%p", GA(5), L""},
        {L"%d", GA(reinterpret_cast<const void*>(1)), L""},
        {L"%2:d", GA(1, 2), L""},
        {L"%*d", GA("w", 1), L""},
        {L"%", GA(1), L""},
        {L"abc %", {}, L""},
        {L"%k", GA(1), L""},
        {L"%5", GA(1), L""},
        {L"%.d", GA(1), L""},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format index " << (&c - cases));
        EXPECT_THROW(Format(c.fmt, c.args), EConvertError);
    }
}

TEST(Format, ErrorTextNamesTheFormat) {
    try {
        Format(L"value %d", GA("x"));
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        // what() is a narrow string, so the format's text has to be carried into the message for
        // "value %d" to be found.
        EXPECT_NE(std::string(e.what()).find("value %d"), std::string::npos) << e.what();
    }
}

TEST(GA, KeepsOrderAndKinds) {
    EXPECT_TRUE(GA().empty());
    TVarRecArray a = GA(1, "x");
    ASSERT_EQ(a.size(), 2u);
    // Integers are stored as int64_t under Kind::Int, and narrow texts as std::string under
    // Kind::Str.
    EXPECT_EQ(a[0].kind, TVarRec::Kind::Int);
    EXPECT_EQ(std::get<int64_t>(a[0].v), 1);
    EXPECT_EQ(a[1].kind, TVarRec::Kind::Str);
    EXPECT_EQ(std::get<std::string>(a[1].v), "x");
    // Texts are copied: the array outlives the temporaries it was built from.
    TVarRecArray b = GA(std::wstring(L"temp") + L"orary");
    EXPECT_EQ(Format(L"%s", b), L"temporary");
}

}  // namespace
