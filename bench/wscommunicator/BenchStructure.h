/*
 * Fills a structure builder with fixed content, so each call gives the same structure and a
 * benchmark can name a state by its index alone. The first argument of Uuid separates the kinds,
 * from 1 for rooms to 6 for global states, and the second counts within the kind.
 */
#pragma once
// The structure both controller-client benchmarks use: 2,000 controls of ten
// types with five states each, 50 rooms, 5 categories, a message center and
// the seven global states.
#include <cstdint>
#include <string>

#include "StructureBuilder.h"

namespace hk::bench {

constexpr int kControls = 2000;
constexpr int kStatesPerControl = 5;

inline zk::tools::CStructureBuilder BenchStructureBuilder() {
    using zk::tools::CStructureBuilder;
    CStructureBuilder b;
    b.SetQbInfo("504F94A0B1C2", "Bench", "Bench house", 0, "EUR");
    for (uint32_t r = 0; r < 50; ++r)
        b.AddRoom(CStructureBuilder::Uuid(1, r), "Room " + std::to_string(r), int(r % 3));
    for (uint32_t c = 0; c < 5; ++c) b.AddCategory(CStructureBuilder::Uuid(2, c), "Cat " + std::to_string(c));
    const char* types[] = {"Jalousie",    "Switch",      "LightControllerV2", "Gate",   "IRoomControllerV2",
                           "Ventilation", "TimedSwitch", "Pushbutton",        "Window", "Webpage"};
    // Runs on across controls: control i holds states 5i to 5i+4, so control 3 has 15 to 19 and
    // the last state is 9999, which the burst benchmark uses as its marker.
    uint32_t state = 0;
    for (uint32_t i = 0; i < kControls; ++i) {
        auto& c = b.AddControl(CStructureBuilder::Uuid(3, i), "Control " + std::to_string(i), types[i % 10],
                               CStructureBuilder::Uuid(1, i % 50), CStructureBuilder::Uuid(2, i % 5));
        c.SetDetails(R"({"isAutomatic":true,"animation":0})");
        for (int s = 0; s < kStatesPerControl; ++s)
            c.AddState("state" + std::to_string(s), CStructureBuilder::Uuid(4, state++));
        // Controls 1, 21, 41 and so on link to the one before, so i - 1 never wraps.
        if (i % 20 == 1) c.AddLink(CStructureBuilder::Uuid(3, i - 1));
    }
    // Index 900000 lies far above the controls' last state, 9999.
    b.AddMessageCenter(CStructureBuilder::Uuid(5, 0), "Status", CStructureBuilder::Uuid(4, 900000));
    const char* globals[] = {"sunrise",       "sunset",     "favColors",    "quenboxTime",
                             "notifications", "liveSearch", "modifications"};
    for (uint32_t g = 0; g < 7; ++g) b.AddGlobalState(globals[g], CStructureBuilder::Uuid(6, g), g == 6);
    return b;
}

}  // namespace hk::bench
