// Character sets: names, their numeric values, and text conversion.
//
// Mail texts (subjects, folder titles) are stored in the charset they came
// in, tagged with a charset value; pages convert them into the user's
// display charset (the Preference record's charset). Values are stored in
// files (one byte), so they never change meaning:
//
//   value  name          also accepted as (case ignored)
//   0      (unknown)     a text of unknown charset is read as UTF-8
//   1      US-ASCII      ascii, us, ansi_x3.4-1968, iso646-us
//   2      Big5          big-5, cn-big5, x-x-big5, big5-hkscs, cp950
//   3      GB2312        gb_2312-80, euc-cn, csgb2312, chinese
//   4      Shift_JIS     shift-jis, sjis, x-sjis, ms_kanji, csshiftjis, windows-31j, cp932
//   5      EUC-JP        eucjp, x-euc-jp, cseucpkdfmtjapanese
//   6      ISO-2022-JP   csiso2022jp, iso2022jp
//   7      EUC-KR        euckr, ks_c_5601-1987, ksc5601, cp949, windows-949, uhc
//   8      UTF-8         utf8, unicode-1-1-utf-8
//   9      ISO-8859-1    iso8859-1, iso_8859-1, latin1, l1, cp819
//   10     ISO-8859-2    iso8859-2, iso_8859-2, latin2, l2
//   11     ISO-8859-3    iso8859-3, iso_8859-3, latin3, l3
//   12     ISO-8859-4    iso8859-4, iso_8859-4, latin4, l4
//   13     GBK           x-gbk, cp936, ms936, windows-936
//   14     GB18030
//   15     Windows-1252  cp1252, x-cp1252
//   16     KOI8-R        koi8, cskoi8r
//   17     Windows-1251  cp1251, x-cp1251
//   18     ISO-8859-15   iso8859-15, iso_8859-15, latin-9, latin9
//
// As browsers do, texts labelled with a legacy charset are read with its
// common superset (GB2312 and GBK as GB18030, Big5 as Big5-HKSCS, Shift_JIS
// as Windows-31J, EUC-KR as Windows-949, ISO-8859-1 as Windows-1252), and
// pages in those charsets are written the same way.
#pragma once

#include <span>
#include <string_view>

inline constexpr int MLC_UNKNOWN = 0;
inline constexpr int MLC_US_ASCII = 1;
inline constexpr int MLC_BIG5 = 2;
inline constexpr int MLC_GB2312 = 3;
inline constexpr int MLC_SHIFT_JIS = 4;
inline constexpr int MLC_EUC_JP = 5;
inline constexpr int MLC_ISO_2022_JP = 6;
inline constexpr int MLC_EUC_KR = 7;
inline constexpr int MLC_UTF8 = 8;
inline constexpr int MLC_ISO_8859_1 = 9;
inline constexpr int MLC_ISO_8859_2 = 10;
inline constexpr int MLC_ISO_8859_3 = 11;
inline constexpr int MLC_ISO_8859_4 = 12;
inline constexpr int MLC_GBK = 13;
inline constexpr int MLC_GB18030 = 14;
inline constexpr int MLC_WINDOWS_1252 = 15;
inline constexpr int MLC_KOI8_R = 16;
inline constexpr int MLC_WINDOWS_1251 = 17;
inline constexpr int MLC_ISO_8859_15 = 18;

// The value of a charset name (a web encoding or a MIME charset), 0 when
// the name is unknown or empty.
int MLC_CharsetWEncToValue(std::string_view name);
// The name of a value (the first column above), "" for 0 and unknown values.
std::string_view MLC_CharsetValueToName(int value);

// Converts `text` from charset `from` into charset `to` and writes the result,
// zero-terminated, into `out`. Bytes that are not valid in `from` become a
// replacement character (U+FFFD in UTF-8, "?" elsewhere), and so do
// characters that `to` cannot hold; the result is cut on a character
// boundary so that it fits `out` with its terminator, and a text in a
// stateful charset (ISO-2022-JP) is cut after its return to ASCII. A value
// of 0 or outside the table counts as UTF-8 (for `from`: read as UTF-8,
// with invalid bytes replaced). Returns the length written, or -1 when `out`
// is empty.
int MLC_Text2UEnc(std::string_view text, std::span<char> out, int from, int to);
