#pragma once
// The served accessories, prepared once when the server starts: an index of
// every characteristic by (aid, iid) and the fixed JSON of GET /accessories.
// Only values change while the server runs, so an answer reads the values
// through their callbacks and writes them with the fixed text straight into
// the session's encrypted output, without building the body first.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hap/api/HAPAccessory.h"

struct HAPSession;

namespace hap {

struct CharacteristicRef {
    const HAPCharacteristic* characteristic;
    const HAPService* service;
    const HAPAccessory* accessory;
};

class AttributeDatabase {
public:
    // Takes the records as served, the bridge first; they stay valid while the server runs.
    void Build(const std::vector<const HAPAccessory*>& accessories);
    // The characteristic with that id; of two with the same id, the later one.
    const CharacteristicRef* Find(uint64_t aid, uint64_t iid) const;
    size_t NumCharacteristics() const { return characteristics_.size(); }
    // The characteristics in the order served.
    const CharacteristicRef& At(size_t index) const { return characteristics_[index].ref; }
    // Answers GET /accessories on that session.
    void SendAccessories(HAPSession* session) const;

private:
    // A piece of text_, written once however many records share it.
    struct Text {
        uint32_t offset = 0;
        uint32_t numBytes = 0;
    };
    struct Characteristic {
        CharacteristicRef ref;
        Text fixed;       // type, perms, format and constraints
        bool listsValue;  // readable and not a control point
    };
    struct Service {
        uint64_t iid;
        Text fixed;  // type, primary, hidden
        size_t firstCharacteristic, numCharacteristics;
    };
    struct Accessory {
        uint64_t aid;
        size_t firstService, numServices;
    };

    std::pair<uint64_t, uint64_t> Id(uint32_t index) const;  // (aid, iid)
    template <typename Sink>
    void Render(Sink& sink, const std::string& values, const std::vector<size_t>& valueEnds) const;

    std::vector<Accessory> accessories_;
    std::vector<Service> services_;
    std::vector<Characteristic> characteristics_;  // in the order served
    std::vector<uint32_t> byId_;                   // indexes into characteristics_, by (aid, iid)
    std::string text_;
};

}  // namespace hap
