// A plain growable array of signed 32-bit integers. It has no stream
// persistence: nothing in the program stores these lists.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class TIntegerList {
public:
    using TEvent = std::function<void(TIntegerList*)>;

    TIntegerList() = default;
    virtual ~TIntegerList() = default;

    void Add(int32_t value);
    // An index outside 0..Count-1 raises EListError ("List index Error").
    void Delete(int32_t index);
    void Clear();
    // The LAST index holding the value, or -1.
    int32_t IndexOf(int32_t value) const;
    // True when any element of other equals any element of this list.
    bool ContainsMatch(const TIntegerList& other) const;
    void Copy(const TIntegerList& other);
    int32_t GetCount() const { return int32_t(FList.size()); }
    int32_t Count() const { return GetCount(); }
    // An index outside 0..Count-1 raises EListError ("List index Error").
    int32_t GetItem(int32_t index) const;
    int32_t Items(int32_t index) const { return GetItem(index); }
    const TEvent& OnChange() const { return FOnChange; }
    void SetOnChange(TEvent e) { FOnChange = std::move(e); }

protected:
    void DoChange();

private:
    std::vector<int32_t> FList;
    TEvent FOnChange;
};
