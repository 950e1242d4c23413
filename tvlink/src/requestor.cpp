// requestor.cpp - shared steps of the requestors.
#include "requestor.h"

namespace tvlink {

DirectResult create_remote(Connection *conn, tvwire::Builder &msg, uint32_t *instance)
{
    Reply reply;
    DirectResult r = conn->call(msg, &reply);
    if (r != DR_OK)
        return r;
    if (reply.msg.new_instance == 0) {
        // Success without an object would leave nothing to address.
        direct_messages_error("Voodoo/Requestor: The answer named no instance!\n");
        return DR_FAILURE;
    }
    *instance = reply.msg.new_instance;
    return DR_OK;
}

}  // namespace tvlink
