// The generated Unicode tables and the UTF-8 coding beside ICU 72, the library they replaced,
// which implements Unicode 15.0 as the tables do. ICU is loaded at run time, without its
// headers: the build neither needs nor links it, and where ICU 72 is missing (a newer Debian's
// ICU implements a newer Unicode) the comparisons are skipped.
#include "common/unicode.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/unicode_tables.h"

namespace {

constexpr char32_t kCodePoints = 0x110000;

bool isSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// ICU 72's C functions, looked up by their versioned names (UBool is int8_t, UChar32 int32_t).
struct ICU72 {
  void* Library = nullptr;
  std::int8_t (*IsUWhiteSpace)(std::int32_t) = nullptr;
  std::int32_t (*ToLower)(std::int32_t) = nullptr;
  std::int32_t (*FoldCase)(std::int32_t, std::uint32_t) = nullptr;
  std::int8_t (*CharType)(std::int32_t) = nullptr;
  // What ICU's U8_NEXT macro calls for anything but ASCII: the lead byte has been read and *at
  // is past it. With strict -1, every ill-formed sequence is a negative code, as U8_NEXT gives.
  std::int32_t (*NextCharSafeBody)(const std::uint8_t*, std::int32_t*, std::int32_t, std::int32_t,
                                   std::int8_t) = nullptr;
  std::string Missing{};  // why the library is not usable; empty when it is

  ICU72() {
    Library = dlopen("libicuuc.so.72", RTLD_NOW | RTLD_LOCAL);
    if (Library == nullptr) {
      Missing = "libicuuc.so.72 (Debian 12's libicu72) is not installed";
      return;
    }
    find(IsUWhiteSpace, "u_isUWhiteSpace_72");
    find(ToLower, "u_tolower_72");
    find(FoldCase, "u_foldCase_72");
    find(CharType, "u_charType_72");
    find(NextCharSafeBody, "utf8_nextCharSafeBody_72");
  }
  ~ICU72() {
    if (Library != nullptr) dlclose(Library);
  }
  ICU72(const ICU72&) = delete;
  ICU72& operator=(const ICU72&) = delete;

  template <typename Function>
  void find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(Library, name));
    if (function == nullptr)
      Missing += std::string(Missing.empty() ? "" : ", ") + name + " missing";
  }
};

// ICU's UCharCategory numbers, in order, as the Unicode Character Database names them.
constexpr std::string_view kICUCategoryNames[] = {
    "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
    "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
using enum GeneralCategory;
constexpr GeneralCategory kICUCategories[] = {Cn, Lu, Ll, Lt, Lm, Lo, Mn, Me, Mc, Nd,
                                              Nl, No, Zs, Zl, Zp, Cc, Cf, Co, Cs, Pd,
                                              Ps, Pe, Pc, Po, Sm, Sc, Sk, So, Pi, Pf};
static_assert(std::size(kICUCategoryNames) == std::size(kICUCategories));

std::string utf8(char32_t code) {
  std::string out;
  appendUTF8(out, static_cast<int>(code));
  return out;
}

}  // namespace

TEST(UnicodeTables, AgreeWithICU72OnEveryCodePoint) {
  const ICU72 icu;
  if (!icu.Missing.empty()) GTEST_SKIP() << icu.Missing;
  ASSERT_EQ(kUnicodeVersion, "15.0.0") << "ICU 72 implements Unicode 15.0";
  int failures = 0;  // the first few are enough to see what went wrong
  for (char32_t c = 0; c < kCodePoints && failures < 20; ++c) {
    const auto code = static_cast<std::int32_t>(c);
    const int icuCategory = icu.CharType(code);
    ASSERT_GE(icuCategory, 0);
    ASSERT_LT(static_cast<std::size_t>(icuCategory), std::size(kICUCategories));
    const bool same = isWhiteSpace(c) == (icu.IsUWhiteSpace(code) != 0) &&
                      simpleLowercase(c) == static_cast<char32_t>(icu.ToLower(code)) &&
                      simpleCaseFold(c) == static_cast<char32_t>(icu.FoldCase(code, 0)) &&
                      generalCategory(c) == kICUCategories[icuCategory];
    if (!same) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << code << ": white space " << isWhiteSpace(c) << " / "
                    << int{icu.IsUWhiteSpace(code)} << ", lower "
                    << std::uint32_t{simpleLowercase(c)} << " / " << icu.ToLower(code) << ", fold "
                    << std::uint32_t{simpleCaseFold(c)} << " / " << icu.FoldCase(code, 0)
                    << ", category " << static_cast<int>(generalCategory(c)) << " / "
                    << kICUCategoryNames[icuCategory];
    }
  }
}

// The helpers that read whole texts, on a character alone and beside ASCII, give what ICU's
// answers for that character call for. Strings for all 1.1 million code points would take
// seconds, so: every character below U+0800 (one and two bytes) and, above, each one that ICU
// maps, calls white space, or whose category differs from a neighbour's. That reaches every
// record of every table at both of its ends.
TEST(TextHelpers, AgreeWithICU72OnEveryRunOfCharacters) {
  const ICU72 icu;
  if (!icu.Missing.empty()) GTEST_SKIP() << icu.Missing;
  int failures = 0;
  int checked = 0;
  for (char32_t c = 0; c < kCodePoints && failures < 20; ++c) {
    if (isSurrogate(c)) continue;  // no UTF-8 form
    const auto code = static_cast<std::int32_t>(c);
    const bool edge = c < 0x800 || icu.ToLower(code) != code || icu.FoldCase(code, 0) != code ||
                      icu.IsUWhiteSpace(code) != 0 ||
                      icu.CharType(code) != icu.CharType(code - 1) ||
                      icu.CharType(code) != icu.CharType(code + 1);
    if (!edge) continue;
    ++checked;
    const std::string one = utf8(c);
    const bool white = icu.IsUWhiteSpace(code) != 0;
    const std::string_view category = kICUCategoryNames[icu.CharType(code)];
    // Letters, marks, numbers, punctuation, symbols and the space are shown as they are.
    const bool printable =
        c == ' ' || std::string_view("LMNPS").find(category[0]) != std::string_view::npos;
    const bool quotedAsIs = printable && c != '"' && c != '\\';
    const char32_t next = c + 1 == 0xD800 ? 0xE000 : (c + 1) % kCodePoints;
    const bool foldsAsNext =
        icu.FoldCase(code, 0) == icu.FoldCase(static_cast<std::int32_t>(next), 0);
    const bool same =
        trimSpace(one + "x" + one) == (white ? "x" : one + "x" + one) &&
        toLowerSimple("A" + one + "B") ==
            "a" + utf8(static_cast<char32_t>(icu.ToLower(code))) + "b" &&
        equalFold("K" + one, "k" + utf8(static_cast<char32_t>(icu.FoldCase(code, 0)))) &&
        equalFold(one, utf8(next)) == foldsAsNext &&
        (quoteText(one) == "\"" + one + "\"") == quotedAsIs;
    if (!same) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << code << " (" << category << ")";
    }
  }
  // Each category run starts at an edge (the surrogates' run has no UTF-8 form).
  EXPECT_GE(checked, static_cast<int>(kCategoryRuns.size()) - 1);
}

TEST(DecodeUTF8, AgreesWithICU72OnEveryLeadAndFollowingBytes) {
  const ICU72 icu;
  if (!icu.Missing.empty()) GTEST_SKIP() << icu.Missing;
  // Every lead and second byte; the third and fourth from the values where validity changes.
  const std::uint8_t later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  int failures = 0;
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (const std::uint8_t third : later) {
        for (const std::uint8_t fourth : later) {
          const std::uint8_t bytes[] = {static_cast<std::uint8_t>(lead),
                                        static_cast<std::uint8_t>(second), third, fourth};
          for (std::int32_t length = 1; length <= 4 && failures < 20; ++length) {
            std::int32_t at = 1;
            const std::int32_t want = icu.NextCharSafeBody(bytes, &at, length, lead, -1);
            const DecodedChar got =
                decodeUTF8(std::string_view(reinterpret_cast<const char*>(bytes),
                                            static_cast<std::size_t>(length)),
                           0);
            const bool same = want < 0
                                  ? got.Code == -1 && got.Size == 1
                                  : got.Code == want && got.Size == static_cast<std::size_t>(at);
            if (!same) {
              ++failures;
              ADD_FAILURE() << std::hex << lead << " " << second << " " << int{third} << " "
                            << int{fourth} << " (" << length << " bytes): " << got.Code << " / "
                            << want;
            }
          }
        }
      }
    }
  }
}

TEST(DecodeUTF8, RejectsIllFormedSequencesOneByteAtATime) {
  struct Case {
    const char* Name;
    std::string In;
    int Want;
    std::size_t Size;
  };  // Want -1: invalid
  const Case cases[] = {
      {"ascii", "A", 'A', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"noncharacter is a character", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"overlong two bytes", "\xC1\xBF", -1, 1},
      {"overlong three bytes", "\xE0\x9F\xBF", -1, 1},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", -1, 1},
      {"surrogate", "\xED\xA0\x80", -1, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", -1, 1},
      {"lead byte F5", "\xF5\x80\x80\x80", -1, 1},
      {"continuation byte first", "\x80", -1, 1},
      {"cut short", "\xF0\x9F\x98", -1, 1},
      {"bad last byte", "\xE2\x80\x41", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const DecodedChar got = decodeUTF8(c.In, 0);
    EXPECT_EQ(got.Code, c.Want);
    EXPECT_EQ(got.Size, c.Size);
  }
}

TEST(AppendUTF8, EveryCharacterDecodesBackAndTheRestIsAReplacement) {
  int failures = 0;
  for (int code = -2; code <= 0x110001 && failures < 20; ++code) {
    std::string text;
    appendUTF8(text, code);
    const bool character = code >= 0 && code < static_cast<int>(kCodePoints) &&
                           !isSurrogate(static_cast<char32_t>(code));
    const DecodedChar back = decodeUTF8(text, 0);
    const bool same =
        character ? back.Code == code && back.Size == text.size() : text == "\xEF\xBF\xBD";
    if (!same) {
      ++failures;
      ADD_FAILURE() << "code " << code;
    }
  }
}
