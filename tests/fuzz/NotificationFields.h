// What the agent's fuzz targets share: which ids are notifications, and the
// fields a notification carries after its callback address and user value.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "fake/FakePlatform.h"
#include "rez/Protocol.h"

inline bool IsNotification(uint32_t id) {
    return id == MSG_NOTIFY_COUNTS || id == MSG_NOTIFY_CODES || id == MSG_NOTIFY_JSON ||
           id == MSG_NOTIFY_TEXT;
}

// Appends the fields of notification m.id after the address and user value,
// in their order, each taken from in; a text is at most max_text bytes.
inline void AppendNotificationFields(FuzzedDataProvider& in, fake::Message& m, size_t max_text) {
    switch (m.id) {
        case MSG_NOTIFY_COUNTS:
            m.fields.push_back(fake::U64(in.ConsumeIntegral<uint64_t>()));
            m.fields.push_back(fake::U64(in.ConsumeIntegral<uint64_t>()));
            m.fields.push_back(fake::U32(in.ConsumeIntegral<uint32_t>()));
            break;
        case MSG_NOTIFY_CODES:
            m.fields.push_back(fake::I32(in.ConsumeIntegral<int32_t>()));
            m.fields.push_back(fake::I32(in.ConsumeIntegral<int32_t>()));
            m.fields.push_back(fake::U64(in.ConsumeIntegral<uint64_t>()));
            m.fields.push_back(fake::U64(in.ConsumeIntegral<uint64_t>()));
            break;
        case MSG_NOTIFY_JSON: m.fields.push_back(fake::I32(in.ConsumeIntegral<int32_t>())); break;
        default: m.fields.push_back(fake::Str(in.ConsumeRandomLengthString(max_text))); break;
    }
}
