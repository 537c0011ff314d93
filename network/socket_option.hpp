#pragma once
// A socket option that Asio does not name, as its documented SettableSocketOption and
// GettableSocketOption requirements describe one: an int at a level and a name.
#include <cstddef>

namespace framework {

template <int Level, int Name>
class IntegerOption {
public:
    IntegerOption() = default;
    explicit IntegerOption(int value) : value_(value) {}

    int value() const { return value_; }

    template <class Protocol>
    int level(const Protocol&) const { return Level; }
    template <class Protocol>
    int name(const Protocol&) const { return Name; }
    template <class Protocol>
    int* data(const Protocol&) { return &value_; }
    template <class Protocol>
    const int* data(const Protocol&) const { return &value_; }
    template <class Protocol>
    std::size_t size(const Protocol&) const { return sizeof value_; }
    // A getter may hand back fewer bytes than it was given room for; an int has no other size.
    template <class Protocol>
    void resize(const Protocol&, std::size_t) {}

private:
    int value_ = 0;
};

}  // namespace framework
