// The settings file: a small ini reader and writer of our own. The system's
// profile functions are not used: some drop a trailing blank of a key
// ("bShowFileMappings ") and they disagree on hexadecimal numbers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Text-level operations (lines end in CR LF, LF or CR; sections and keys
// compare case-insensitively, keys also without trailing blanks).
std::optional<std::wstring> IniGetValue(const std::wstring& text, const std::wstring& section,
                                        const std::wstring& key);
// The text with key set to value: the key's line replaced (written with the
// key exactly as given), else appended to its section, else a new section
// appended at the end.
std::wstring IniSetValue(const std::wstring& text, const std::wstring& section, const std::wstring& key,
                         const std::wstring& value);

// A whole number in decimal, or hexadecimal after "$" or "0x" (up to 32
// bits, so "$FFFFFFFF" is -1), with an optional sign and surrounding
// blanks. False for an empty text, other characters or an overflow.
bool ParseIniInteger(const std::wstring& s, int32_t& out);

// One key to write.
struct TIniValue {
    std::wstring Section, Key, Value;
};

class TIniFile {
public:
    explicit TIniFile(std::wstring fileName) : FFileName(std::move(fileName)) {}
    const std::wstring& FileName() const { return FFileName; }

    // A missing file, key or section, an empty value or one that is no
    // number gives def.
    int32_t ReadInteger(const std::wstring& section, const std::wstring& key, int32_t def) const;
    bool ReadBool(const std::wstring& section, const std::wstring& key, bool def) const;
    std::optional<std::wstring> ReadString(const std::wstring& section, const std::wstring& key) const;

    // Each write goes to the file at once (a missing file is created).
    // False when the file cannot be read or written; LastError tells why.
    bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value);
    bool WriteInteger(const std::wstring& section, const std::wstring& key, int32_t value);
    bool WriteBool(const std::wstring& section, const std::wstring& key, bool value);
    // Several keys, in order, with one read and one rewrite of the file.
    bool WriteValues(const std::vector<TIniValue>& values);
    DWORD LastError() const { return FLastError; }

private:
    enum class TEncoding { Ansi, Utf8Bom, Utf16Bom };
    bool Load(std::wstring& text, TEncoding& enc, bool& exists) const;
    bool Save(const std::wstring& text, TEncoding enc);
    std::wstring FFileName;
    mutable DWORD FLastError = 0;
};
