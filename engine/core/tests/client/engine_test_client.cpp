// A stand-in app for tests: sends one request on the engine pipe and prints the reply.
// Usage: engine_test_client <pipe name> <operation>
#include <cstdio>
#include <string>

#include "engine/core/tests/engine_pipe_client.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    auto conn = qvwin::connect_pipe(argv[1], 5000);
    if (!conn) {
        std::printf("connect failed: %s\n", conn.error().to_string().c_str());
        return 2;
    }
    auto reply = engine::testing::call(*conn, engine::testing::request_json(argv[2]));
    if (!reply) {
        std::printf("closed\n");
        return 3;
    }
    std::printf("%s\n", qvproto::write_json(reply->value).c_str());
    return 0;
}
