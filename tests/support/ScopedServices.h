#pragma once
// Services changed for the length of a test.
#include "common/Services.h"

#include <functional>

namespace tavro::test {

// Makes the current services those that `change` makes of them; the previous ones come back when
// it goes, also when the test ends early.
class ScopedServices {
public:
    explicit ScopedServices(const std::function<void(Services &)> &change) : saved_(Services::current()) {
        Services services = saved_;
        change(services);
        Services::setCurrent(services);
    }
    ~ScopedServices() { Services::setCurrent(saved_); }
    ScopedServices(const ScopedServices &) = delete;
    ScopedServices &operator=(const ScopedServices &) = delete;

private:
    Services saved_;
};

} // namespace tavro::test
