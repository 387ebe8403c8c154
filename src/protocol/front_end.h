// Front-end and exposure values as the scanner takes them: one record each, per colour by name.
#pragma once

#include <cstdint>

namespace rmspi::protocol {

// Colours in the order everything kept per colour is kept (the scanner delivers a line's raw
// lines blue, green, red).
enum class Colour : int { Red = 0, Green = 1, Blue = 2 };
inline constexpr int kColours = 3;

// One colour's front end: its offset, and its gain (a gain code before the front end is set,
// the register it maps to on the wire). A type per colour, so that one colour's values cannot
// be passed where another's are asked for.
template <Colour C>
struct ColourFrontEnd {
    std::uint8_t offset = 0;
    std::uint8_t gain = 0;
    friend bool operator==(const ColourFrontEnd&, const ColourFrontEnd&) = default;
};

struct FrontEnd {
    ColourFrontEnd<Colour::Red> red;
    ColourFrontEnd<Colour::Green> green;
    ColourFrontEnd<Colour::Blue> blue;

    std::uint8_t& offset(int colour) {
        return colour == 0 ? red.offset : colour == 1 ? green.offset : blue.offset;
    }
    std::uint8_t& gain(int colour) { return colour == 0 ? red.gain : colour == 1 ? green.gain : blue.gain; }
    std::uint8_t offset(int colour) const { return const_cast<FrontEnd*>(this)->offset(colour); }
    std::uint8_t gain(int colour) const { return const_cast<FrontEnd*>(this)->gain(colour); }
    friend bool operator==(const FrontEnd&, const FrontEnd&) = default;
};

// The front end the scanner holds until the first calibration sets its own.
inline constexpr FrontEnd kInitialFrontEnd{{0x20, 0x02}, {0x20, 0x02}, {0x20, 0x02}};

// One colour's exposure: where its light starts and stops within a line.
template <Colour C>
struct ColourExposure {
    std::uint16_t start = 0;
    std::uint16_t stop = 0;
    friend bool operator==(const ColourExposure&, const ColourExposure&) = default;
};

struct Exposure {
    ColourExposure<Colour::Red> red;
    ColourExposure<Colour::Green> green;
    ColourExposure<Colour::Blue> blue;

    std::uint16_t& stop(int colour) { return colour == 0 ? red.stop : colour == 1 ? green.stop : blue.stop; }
    std::uint16_t stop(int colour) const { return const_cast<Exposure*>(this)->stop(colour); }
    friend bool operator==(const Exposure&, const Exposure&) = default;
};

// Every exposure the library sends starts at 4.
inline constexpr std::uint16_t kExposureStart = 4;

// An exposure of the usual start with the given stops.
constexpr Exposure exposureWithStops(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
    return {{kExposureStart, red}, {kExposureStart, green}, {kExposureStart, blue}};
}

}  // namespace rmspi::protocol
