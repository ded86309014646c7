// Framed transport of the DedupService, client and server side.
//
// The Thrift library counts the bytes read through a transport against its
// maximum message size (100 MB by default) but never starts the count again
// on a framed transport, so a long backup or restore on one connection
// would be cut after about 100 MB. This transport starts the count at the
// end of every message, so that the limit applies per message again.
#pragma once
#include <thrift/transport/TBufferTransports.h>

#include <memory>

class DedupFramedTransport : public apache::thrift::transport::TFramedTransport {
public:
    using TFramedTransport::TFramedTransport;
    uint32_t readEnd() override {
        const uint32_t n = TFramedTransport::readEnd();
        resetConsumedMessageSize();
        return n;
    }
};

class DedupFramedTransportFactory : public apache::thrift::transport::TTransportFactory {
public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> trans) override {
        return std::make_shared<DedupFramedTransport>(std::move(trans));
    }
};
