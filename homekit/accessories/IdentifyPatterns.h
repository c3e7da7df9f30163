#pragma once
// The identify sequences that several accessories share (steps 1 to 9,
// one step interval apart; what step 1 returns comes back as `saved`).
#include <cstdint>

namespace zk::homekit {

// Blinds and windows: a short movement the `first` way, then the other way,
// then both again, each ended one step after it started. move(way, on).
template <typename Move>
int32_t IdentifyMoveTwiceEachWay(uint8_t step, int32_t saved, bool first, Move move) {
    const bool way = saved != 0;
    switch (step) {
        case 1: move(first, true); return first;
        case 2:
        case 6: move(way, false); break;
        case 3:
        case 7: move(!way, true); break;
        case 4:
        case 8: move(!way, false); break;
        case 5: move(way, true); break;
        default: break;
    }
    return saved;
}

// Switches and the like: the value flips at steps 1 and 5 and is put back at
// steps 3 and 8, so it ends as it began. `before` is the value at step 1;
// set(value).
template <typename Set>
int32_t IdentifyToggleTwice(uint8_t step, int32_t saved, bool before, Set set) {
    switch (step) {
        case 1: set(!before); return before;
        case 3:
        case 8: set(saved != 0); break;
        case 5: set(saved == 0); break;
        default: break;
    }
    return saved;
}

}  // namespace zk::homekit
