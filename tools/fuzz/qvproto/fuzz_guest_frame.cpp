// The reply side of guest_exchange fed from a buffer, and the form decoders.
#include "qvproto/guest_client.hpp"
#include "buffer_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qvproto::decode_form(text);
    (void)qvproto::parse_form_header(bytes);
    const qvproto::TextMap form = qvproto::decode_form(text);
    if (qvproto::decode_form(qvproto::encode_form(form)) != form) std::abort();

    // The first 36 bytes are the reply header; its request id is what the request carries.
    qvproto::GuestMessage request;
    request.command = static_cast<std::uint16_t>(qvproto::GuestOp::status);
    if (size >= qvproto::kGuestHeaderSize) request.request_id = qvproto::decode_guest_header(data).request_id;
    qvproto::fuzz::BufferStream stream(data, size);
    auto reply = qvproto::guest_exchange(stream, request);
    if (reply) {
        (void)qvproto::parse_form_body(*reply);
    } else {
        (void)reply.error().to_string();
    }
    return 0;
}
