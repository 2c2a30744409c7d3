// A list of signed 64-bit values with attached objects, optionally kept
// sorted with a choice of duplicate handling.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by the list operations; the message is the list's text unchanged.
class EListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a list cannot be loaded or saved ("Stream read error", a file
// that cannot be opened or created).
class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

struct TIntItem {
    int64_t FInt;
    void* FObject;  // not owned
};

class TIntList;
using TIntListEvent = std::function<void(TIntList*)>;
// Below 0 when item i1 sorts before item i2, 0 when equal, above 0 after.
using TIntListSortCompare = int32_t (*)(TIntList* list, int32_t i1, int32_t i2);

// Compares the two values as signed 64-bit numbers: -1, 0 or 1.
int32_t IntListCompare(TIntList* list, int32_t i1, int32_t i2);

class TIntList {
public:
    TIntList() = default;
    virtual ~TIntList();
    TIntList(const TIntList&) = delete;
    TIntList& operator=(const TIntList&) = delete;

    int32_t Add(int64_t value);
    virtual int32_t AddObject(int64_t value, void* object);
    void Insert(int32_t index, int64_t value);
    void Delete(int32_t index);
    void Exchange(int32_t index1, int32_t index2);
    void ExchangeItems(int32_t index1, int32_t index2);
    int64_t Get(int32_t index) const;
    // Replaces the value of an item; refused on a sorted list, whose order
    // it would break.
    void Put(int32_t index, int64_t value);
    void PutObject(int32_t index, void* object);
    int32_t GetCount() const { return int32_t(FList.size()); }
    int32_t Count() const { return GetCount(); }
    int32_t Capacity() const { return int32_t(FList.capacity()); }
    int64_t Integers(int32_t index) const { return Get(index); }
    void* Objects(int32_t index) const;
    int32_t IndexOf(int64_t value);
    virtual bool Find(int64_t value, int32_t& index);
    void Clear();
    virtual void Sort();
    virtual void CustomSort(TIntListSortCompare compare);

    bool Sorted() const { return FSorted; }
    void SetSorted(bool value);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates value) { FDuplicates = value; }
    const TIntListEvent& OnChange() const { return FOnChange; }
    void SetOnChange(TIntListEvent e) { FOnChange = std::move(e); }
    const TIntListEvent& OnChanging() const { return FOnChanging; }
    void SetOnChanging(TIntListEvent e) { FOnChanging = std::move(e); }

    // Little-endian: the count (signed 32-bit), then each value (signed
    // 64-bit) in list order; no objects. A load clears the list and adds each
    // value, so a sorted list sorts and applies its duplicate mode; a stream
    // that ends early raises EStreamError and leaves the list unchanged.
    virtual void LoadFromStream(std::istream& stream);
    void SaveToStream(std::ostream& stream) const;
    virtual void LoadFromFile(const std::wstring& fileName);
    virtual void SaveToFile(const std::wstring& fileName) const;

protected:
    virtual void Changed();
    virtual void Changing();
    [[noreturn]] void Error(const char* msg, int32_t data) const;

private:
    void InsertItem(int32_t index, int64_t value);
    void Grow();
    void QuickSort(int32_t L, int32_t R, TIntListSortCompare compare);

    int32_t FUpDateCount = 0;
    std::vector<TIntItem> FList;  // capacity follows the growth steps
    bool FSorted = false;
    TDuplicates FDuplicates = dupIgnore;
    TIntListEvent FOnChange;
    TIntListEvent FOnChanging;
};
