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

DirectResult open_super(const SuperRequest &req, Connection **conn, uint32_t *instance)
{
    if (!req.initialised) {
        direct_messages_error("%s: %s has to be called first!\n", req.create, req.init);
        return DR_INIT;
    }
    auto msg = tvwire::Builder::super(req.name);
    DirectResult r = Connection::acquire(req.remote.host, req.remote.port, conn);
    if (r != DR_OK)
        return r;
    try {
        r = create_remote(*conn, msg, instance);
    } catch (...) {
        // Nothing travelled (the request fails before it is sent).
        (*conn)->release();
        *conn = nullptr;
        throw;
    }
    if (r != DR_OK) {
        (*conn)->release();
        *conn = nullptr;
    }
    return r;
}

}  // namespace tvlink
