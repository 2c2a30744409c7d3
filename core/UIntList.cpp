#include "UIntList.h"

#include <windows.h>

#include <istream>
#include <ostream>
#include <sstream>

#include "uLog.h"

namespace {

const char* const SListIndexError = "List index Error";
const char* const SSortedListError = "Cannont insert to sorted list";
const char* const SDuplicateInt = "Cannot add integer because it already exists";

void PutLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
}

bool GetLE(std::istream& in, uint64_t& v, int bytes) {
    unsigned char b[8];
    if (!in.read(reinterpret_cast<char*>(b), bytes) || in.gcount() != bytes) return false;
    v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
    return true;
}

std::string Narrow(const std::wstring& s) {
    std::string r;
    for (wchar_t c : s) r += (c < 0x80) ? char(c) : '?';
    return r;
}

}  // namespace

int32_t IntListCompare(TIntList* list, int32_t i1, int32_t i2) {
    int64_t a = list->Get(i1);
    int64_t b = list->Get(i2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

TIntList::~TIntList() {
    // No event fires while the list goes away.
    FOnChange = nullptr;
    FOnChanging = nullptr;
    std::vector<TIntItem>().swap(FList);
}

void TIntList::Error(const char* msg, int32_t) const { throw EListError(msg); }

void TIntList::Changed() {
    if (FUpDateCount == 0 && FOnChange) FOnChange(this);
}

void TIntList::Changing() {
    if (FUpDateCount == 0 && FOnChanging) FOnChanging(this);
}

void TIntList::Grow() {
    size_t cap = FList.capacity();
    size_t delta = cap > 64 ? cap / 4 : (cap > 8 ? 16 : 4);
    FList.reserve(cap + delta);
}

void TIntList::InsertItem(int32_t index, int64_t value) {
    Changing();
    if (FList.size() == FList.capacity()) Grow();
    FList.insert(FList.begin() + index, TIntItem{value, nullptr});
    Changed();
}

int32_t TIntList::Add(int64_t value) {
    int32_t result;
    if (!FSorted) {
        result = GetCount();
    } else if (Find(value, result)) {
        switch (FDuplicates) {
            case dupIgnore: return result;
            case dupError: Error(SDuplicateInt, 0);
            case dupAccept: break;
        }
    }
    InsertItem(result, value);
    return result;
}

int32_t TIntList::AddObject(int64_t value, void* object) {
    int32_t result = Add(value);
    PutObject(result, object);
    return result;
}

void TIntList::Insert(int32_t index, int64_t value) {
    if (FSorted) Error(SSortedListError, 0);
    if (index < 0 || index > GetCount()) Error(SListIndexError, index);
    InsertItem(index, value);
}

void TIntList::Delete(int32_t index) {
    if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
    Changing();
    FList.erase(FList.begin() + index);  // keeps the capacity
    Changed();
}

void TIntList::Exchange(int32_t index1, int32_t index2) {
    if (index1 < 0 || index1 >= GetCount()) Error(SListIndexError, index1);
    if (index2 < 0 || index2 >= GetCount()) Error(SListIndexError, index2);
    Changing();
    ExchangeItems(index1, index2);
    Changed();
}

void TIntList::ExchangeItems(int32_t index1, int32_t index2) { std::swap(FList[size_t(index1)], FList[size_t(index2)]); }

int64_t TIntList::Get(int32_t index) const {
    if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
    return FList[size_t(index)].FInt;
}

void TIntList::Put(int32_t index, int64_t value) {
    if (FSorted) Error(SSortedListError, 0);
    if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
    Changing();
    FList[size_t(index)].FInt = value;
    Changed();
}

void* TIntList::Objects(int32_t index) const {
    if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
    return FList[size_t(index)].FObject;
}

void TIntList::PutObject(int32_t index, void* object) {
    if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
    Changing();
    FList[size_t(index)].FObject = object;
    Changed();
}

int32_t TIntList::IndexOf(int64_t value) {
    if (FSorted) {
        int32_t index;
        return Find(value, index) ? index : -1;
    }
    for (int32_t i = 0; i < GetCount(); ++i)
        if (FList[size_t(i)].FInt == value) return i;
    return -1;
}

bool TIntList::Find(int64_t value, int32_t& index) {
    bool found = false;
    int32_t L = 0;
    int32_t H = GetCount() - 1;
    while (L <= H) {
        int32_t I = L + (H - L) / 2;
        int64_t v = FList[size_t(I)].FInt;
        if (v < value) {
            L = I + 1;
        } else {
            H = I - 1;
            if (v == value) {
                found = true;
                if (FDuplicates != dupAccept) L = I;
            }
        }
    }
    index = L;
    return found;
}

void TIntList::Clear() {
    if (FList.empty()) return;
    Changing();
    std::vector<TIntItem>().swap(FList);
    Changed();
}

void TIntList::Sort() { CustomSort(IntListCompare); }

void TIntList::CustomSort(TIntListSortCompare compare) {
    if (FSorted || GetCount() < 2) return;
    Changing();
    QuickSort(0, GetCount() - 1, compare);
    Changed();
}

void TIntList::QuickSort(int32_t L, int32_t R, TIntListSortCompare compare) {
    int32_t I;
    do {
        I = L;
        int32_t J = R;
        int32_t P = L + (R - L) / 2;
        do {
            while (compare(this, I, P) < 0) ++I;
            while (compare(this, J, P) > 0) --J;
            if (I <= J) {
                ExchangeItems(I, J);
                if (P == I) P = J;
                else if (P == J) P = I;
                ++I;
                --J;
            }
        } while (I <= J);
        if (L < J) QuickSort(L, J, compare);
        L = I;
    } while (I < R);
}

void TIntList::SetSorted(bool value) {
    if (FSorted == value) return;
    if (value) Sort();
    FSorted = value;
}

void TIntList::SaveToStream(std::ostream& stream) const {
    std::string bytes;
    bytes.reserve(4 + FList.size() * 8);
    PutLE(bytes, uint32_t(GetCount()), 4);
    for (const TIntItem& it : FList) PutLE(bytes, uint64_t(it.FInt), 8);
    if (!stream.write(bytes.data(), std::streamsize(bytes.size()))) throw EStreamError("Stream write error");
}

void TIntList::LoadFromStream(std::istream& stream) {
    // Everything is read before the list changes, so a short stream leaves it
    // as it was.
    uint64_t raw;
    if (!GetLE(stream, raw, 4)) throw EStreamError("Stream read error");
    int32_t count = int32_t(uint32_t(raw));
    if (count < 0) throw EStreamError("Stream read error");
    std::vector<int64_t> values;
    for (int32_t i = 0; i < count; ++i) {
        if (!GetLE(stream, raw, 8)) throw EStreamError("Stream read error");
        values.push_back(int64_t(raw));
    }
    Clear();
    for (int64_t v : values) Add(v);
}

void TIntList::LoadFromFile(const std::wstring& fileName) {
    HANDLE h = CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        throw EStreamError("Cannot open file \"" + Narrow(fileName) + "\". " + Narrow(SysErrorMessage(e)));
    }
    std::string data;
    char buf[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) data.append(buf, got);
    CloseHandle(h);
    if (!ok) throw EStreamError("Stream read error");
    std::istringstream in(data);
    LoadFromStream(in);
}

void TIntList::SaveToFile(const std::wstring& fileName) const {
    std::ostringstream out;
    SaveToStream(out);
    const std::string data = out.str();
    HANDLE h = CreateFileW(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        throw EStreamError("Cannot create file \"" + Narrow(fileName) + "\". " + Narrow(SysErrorMessage(e)));
    }
    DWORD written = 0;
    BOOL ok = data.empty() || WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr);
    CloseHandle(h);
    if (!ok || (!data.empty() && written != data.size())) throw EStreamError("Stream write error");
}
