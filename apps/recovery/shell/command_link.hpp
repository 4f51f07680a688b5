// The UI thread's end of the command channel, shared by every handler that sends. Closing it
// when the application leaves ends the worker's loop, although the handlers holding the link
// live on until the window goes.
#pragma once

#include <optional>
#include <utility>

#include "apps/recovery/worker/command_channel.hpp"

namespace apps {

class CommandLink {
  public:
    explicit CommandLink(const CommandChannel::Sender& sender) { sender_.emplace(sender); }
    // Dropped once the link is closed or the worker has ended.
    void send(WorkerCommand command) const {
        if (sender_) sender_->send(std::move(command));
    }
    void close() { sender_.reset(); }

  private:
    std::optional<CommandChannel::Sender> sender_;
};

}  // namespace apps
