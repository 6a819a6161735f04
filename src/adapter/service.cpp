#include "adapter/service.h"

#include <utility>

namespace kelvo::adapter {

ServiceBase::ServiceBase(std::shared_ptr<Publisher> publisher, records::Service specification)
    : publisher_(std::move(publisher)), specification_(std::move(specification)) {}

std::string ServiceBase::Name() const { return specification_.name; }

Status ServiceBase::SendMessage(bus::VexaMessage message) {
  return publisher_->PublishServiceMessage(*this, std::move(message));
}

records::Service ServiceBase::Specification() const { return specification_; }

std::string ServiceBase::Topic() const { return specification_.address; }

std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    records::Service specification) {
  return std::make_shared<ServiceBase>(std::move(publisher), std::move(specification));
}

}  // namespace kelvo::adapter
