/*
 * Implements the plain service: it answers from its stored description and leaves publishing to
 * the publisher it shares.
 */
#include "adapter/service.h"

#include <utility>

namespace kelvo::adapter {

ServiceBase::ServiceBase(std::shared_ptr<Publisher> publisher, records::Service description)
    : publisher_(std::move(publisher)), description_(std::move(description)) {}

std::string ServiceBase::Name() const { return description_.name; }

Status ServiceBase::SendMessage(bus::VexaMessage message) {
  // Passes the service itself along, from which the publisher takes the topic and fills in the
  // message's service name.
  return publisher_->PublishServiceMessage(*this, std::move(message));
}

records::Service ServiceBase::Description() const { return description_; }

std::string ServiceBase::Topic() const { return description_.address; }

std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    records::Service description) {
  return std::make_shared<ServiceBase>(std::move(publisher), std::move(description));
}

}  // namespace kelvo::adapter
