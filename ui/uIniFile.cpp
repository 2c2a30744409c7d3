/*
 * Reads and writes settings as whole text held in memory. Load turns the file into a wide string,
 * choosing the encoding by a UTF-16 or UTF-8 byte order mark or else the ANSI code page, and Save
 * writes the text back in that same encoding. Lookups and edits go line by line through
 * SplitLines, SectionOf and KeyLine, and IniSetValue rebuilds the text with CR LF after every
 * line. Every read loads the file again, and every write is a load, then the edits, then a full
 * rewrite, so no state outlives a call except the last error code.
 */
#include "uIniFile.h"

#include <vector>

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Only spaces and tabs count as blanks here, not other white space.
std::wstring TrimRight(const std::wstring& s) {
    size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) --n;
    return s.substr(0, n);
}

std::wstring Trim(const std::wstring& s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return TrimRight(s.substr(i));
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// CR LF makes one break, while a lone CR or LF each ends a line; a final break adds no empty line,
// so "a\r\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"} and an empty text gives no lines.
std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' || text[i] == L'\n') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The section's name when the line is a section header.
bool SectionOf(const std::wstring& line, std::wstring& name) {
    std::wstring t = Trim(line);
    if (t.empty() || t[0] != L'[') return false;
    size_t e = t.find(L']');
    // Without a closing bracket, everything after the opening one is the name; "[ HookOptions ]x"
    // gives "HookOptions".
    name = Trim(t.substr(1, e == std::wstring::npos ? std::wstring::npos : e - 1));
    return true;
}

// True when the line holds key (a "key=value" line), with its value.
bool KeyLine(const std::wstring& line, const std::wstring& key, std::wstring* value) {
    std::wstring t = Trim(line);
    // Lines starting with a semicolon are comments and never match a key.
    if (t.empty() || t[0] == L';') return false;
    size_t eq = t.find(L'=');
    if (eq == std::wstring::npos) return false;
    // Both sides are compared without surrounding blanks, so the line "bShowFileMappings = 1"
    // matches the key "bShowFileMappings ".
    if (!SameText(TrimRight(t.substr(0, eq)), TrimRight(Trim(key)))) return false;
    if (value) {
        std::wstring v = Trim(t.substr(eq + 1));
        // One pair of enclosing double quotes is stripped, so "\"a b\"" gives "a b".
        if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
        *value = v;
    }
    return true;
}

}  // namespace

std::optional<std::wstring> IniGetValue(const std::wstring& text, const std::wstring& section,
                                        const std::wstring& key) {
    // A later header for the same section switches matching back on; the first matching key in
    // file order wins, and keys before any header never match.
    bool in = false;
    std::wstring name, value;
    for (const std::wstring& line : SplitLines(text)) {
        if (SectionOf(line, name)) {
            in = SameText(name, Trim(section));
            continue;
        }
        if (in && KeyLine(line, key, &value)) return value;
    }
    return std::nullopt;
}

std::wstring IniSetValue(const std::wstring& text, const std::wstring& section, const std::wstring& key,
                         const std::wstring& value) {
    std::vector<std::wstring> lines = SplitLines(text);
    // The key and value are written exactly as passed, blanks included.
    const std::wstring newLine = key + L"=" + value;
    std::wstring name;
    // header stays at lines.size() when no section matches; only the first matching section is
    // ever edited.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (SectionOf(lines[i], name) && SameText(name, Trim(section))) {
            header = i;
            break;
        }
    if (header < lines.size()) {
        // A new key goes after the section's last non-blank line, so blank lines before the next
        // section stay below it: with "[s]", "a=1", "", "[t]" it lands at index 2.
        size_t lastUsed = header;
        size_t i = header + 1;
        for (; i < lines.size() && !SectionOf(lines[i], name); ++i) {
            if (KeyLine(lines[i], key, nullptr)) {
                lines[i] = newLine;
                // Only the first matching line is replaced, and the jump skips the insertion
                // below.
                goto join;
            }
            if (!Trim(lines[i]).empty()) lastUsed = i;
        }
        lines.insert(lines.begin() + std::ptrdiff_t(lastUsed + 1), newLine);
    } else {
        // A blank line separates the new section unless the text is empty or already ends with a
        // blank line.
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(L"");
        lines.push_back(L"[" + section + L"]");
        lines.push_back(newLine);
    }
join:
    std::wstring out;
    // Every line, the last included, gets CR LF, so any LF or CR endings in the file become CR LF.
    for (const std::wstring& l : lines) out += l + L"\r\n";
    return out;
}

bool ParseIniInteger(const std::wstring& s, int32_t& out) {
    std::wstring t = Trim(s);
    size_t i = 0;
    bool neg = false;
    // The sign comes before the "$" or "0x" prefix.
    if (i < t.size() && (t[i] == L'-' || t[i] == L'+')) {
        neg = t[i] == L'-';
        ++i;
    }
    int base = 10;
    if (i < t.size() && t[i] == L'$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == L'0' && (t[i + 1] == L'x' || t[i + 1] == L'X')) {
        base = 16;
        i += 2;
    }
    // A text with no digits, such as "", "-" or "0x", is rejected.
    if (i >= t.size()) return false;
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        wchar_t c = t[i];
        int d;
        if (c >= L'0' && c <= L'9')
            d = c - L'0';
        else if (base == 16 && c >= L'a' && c <= L'f')
            d = c - L'a' + 10;
        else if (base == 16 && c >= L'A' && c <= L'F')
            d = c - L'A' + 10;
        else
            return false;
        v = v * uint64_t(base) + uint64_t(d);
        // Checking after each digit keeps v within 32 bits, so the next multiply cannot overflow
        // 64 bits.
        if (v > 0xFFFFFFFFull) return false;
    }
    int64_t r;
    if (base == 16) {
        // Hexadecimal is read as a 32-bit pattern and then negated: "$FFFFFFFF" gives -1,
        // "-$FFFFFFFF" gives 1, and "-$80000000" gives 2147483648, which the range check rejects.
        r = int32_t(uint32_t(v));  // hexadecimal fills all 32 bits
        if (neg) r = -r;
    } else {
        // Decimal keeps its sign exactly, so "-2147483648" passes and "4294967295" fails the range
        // check.
        r = neg ? -int64_t(v) : int64_t(v);
    }
    if (r > INT32_MAX || r < INT32_MIN) return false;
    out = int32_t(r);
    return true;
}

// ---------------------------------------------------------------------------

bool TIniFile::Load(std::wstring& text, TEncoding& enc, bool& exists) const {
    // The outputs are reset first, so a failure leaves an empty text, Ansi and no file.
    text.clear();
    enc = TEncoding::Ansi;
    exists = false;
    HANDLE h = CreateFileW(FFileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        FLastError = e;
        // A missing file or folder is no error: true with exists false lets a write create the
        // file.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    exists = true;
    LARGE_INTEGER size{};
    std::string bytes;
    // Files of 16 MiB (16777216 bytes) or more are refused.
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart < (16 << 20);
    if (ok) {
        bytes.resize(size_t(size.QuadPart));
        DWORD got = 0;
        ok = bytes.empty() || (ReadFile(h, bytes.data(), DWORD(bytes.size()), &got, nullptr) && got == bytes.size());
    }
    // A short read or a file over the limit may leave no system error, so ERROR_READ_FAULT stands
    // in.
    if (!ok) FLastError = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
    CloseHandle(h);
    if (!ok) return false;
    // UTF-16 little-endian with its mark; an odd final byte is dropped by the division.
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE) {
        enc = TEncoding::Utf16Bom;
        text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
        return true;
    }
    // Without a mark the ANSI code page is used, so UTF-8 without a mark is read as ANSI.
    UINT cp = CP_ACP;
    size_t skip = 0;
    if (bytes.size() >= 3 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
        (unsigned char)bytes[2] == 0xBF) {
        enc = TEncoding::Utf8Bom;
        cp = CP_UTF8;
        skip = 3;
    }
    if (bytes.size() > skip) {
        // The first call only measures the converted length, the second fills the buffer.
        int n = MultiByteToWideChar(cp, 0, bytes.data() + skip, int(bytes.size() - skip), nullptr, 0);
        text.resize(size_t(n));
        MultiByteToWideChar(cp, 0, bytes.data() + skip, int(bytes.size() - skip), text.data(), n);
    }
    return true;
}

// The mark of the loaded encoding is written again, and a file that did not exist is written as
// ANSI.
bool TIniFile::Save(const std::wstring& text, TEncoding enc) {
    std::string bytes;
    if (enc == TEncoding::Utf16Bom) {
        bytes = "\xFF\xFE";
        bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    } else {
        UINT cp = enc == TEncoding::Utf8Bom ? CP_UTF8 : CP_ACP;
        if (enc == TEncoding::Utf8Bom) bytes = "\xEF\xBB\xBF";
        int n = WideCharToMultiByte(cp, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
        size_t at = bytes.size();
        bytes.resize(at + size_t(n));
        WideCharToMultiByte(cp, 0, text.data(), int(text.size()), bytes.data() + at, n, nullptr, nullptr);
    }
    // CREATE_ALWAYS replaces the whole file or creates it.
    HANDLE h = CreateFileW(FFileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FLastError = GetLastError();
        return false;
    }
    DWORD put = 0;
    bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
    if (!ok) FLastError = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    CloseHandle(h);
    return ok;
}

std::optional<std::wstring> TIniFile::ReadString(const std::wstring& section, const std::wstring& key) const {
    std::wstring text;
    TEncoding enc;
    bool exists;
    // A missing file and a load error both give no value, so the readers fall back to their
    // defaults.
    if (!Load(text, enc, exists) || !exists) return std::nullopt;
    return IniGetValue(text, section, key);
}

int32_t TIniFile::ReadInteger(const std::wstring& section, const std::wstring& key, int32_t def) const {
    auto v = ReadString(section, key);
    int32_t r;
    if (!v || !ParseIniInteger(*v, r)) return def;
    return r;
}

bool TIniFile::ReadBool(const std::wstring& section, const std::wstring& key, bool def) const {
    // Any non-zero number reads as true; a value such as "yes" is no number and gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    return WriteValues({{section, key, value}});
}

bool TIniFile::WriteValues(const std::vector<TIniValue>& values) {
    std::wstring text;
    TEncoding enc;
    bool exists;
    // A load failure stops before anything is written; a missing file yields empty text, which
    // Save then creates.
    if (!Load(text, enc, exists)) return false;
    // Edits apply in order, so a key given twice ends with its last value.
    for (const TIniValue& v : values) text = IniSetValue(text, v.Section, v.Key, v.Value);
    return Save(text, enc);
}

bool TIniFile::WriteInteger(const std::wstring& section, const std::wstring& key, int32_t value) {
    return WriteString(section, key, std::to_wstring(value));
}

bool TIniFile::WriteBool(const std::wstring& section, const std::wstring& key, bool value) {
    return WriteString(section, key, value ? L"1" : L"0");
}
