#pragma once

// The handle behind zub_client of Zub.h: a box owning one client. A box whose client has gone
// (empty) makes every client entry give code 6.
//
//   zub_client* handle = new zub_client{CreateZubClient()};

#include "agent_client/Client.h"
#include "agent_client/Zub.h"

#include <memory>

struct zub_client {
    std::unique_ptr<Zub::Client> client;
};
