/*
 * Holds one process-wide Services value, built with its defaults on first use and replaced whole
 * by setCurrent under a mutex; the built-in feed URL is parsed once, in strict mode.
 */
#include "common/Services.h"

#include "common/Version.h"

#include <mutex>

namespace tavro {

QUrl Services::builtInReleaseFeed() {
    static const QUrl feed(QStringLiteral(TAVRO_UPDATE_FEED_URL), QUrl::StrictMode);
    return feed;
}

static std::mutex servicesMutex;

static Services &storage() {
    static Services services;
    return services;
}

const Services &Services::current() {
    std::lock_guard lock(servicesMutex);
    return storage();
}

void Services::setCurrent(const Services &services) {
    std::lock_guard lock(servicesMutex);
    storage() = services;
}

} // namespace tavro
