#pragma once

#include <memory>
#include <string>

#include "adapter/interfaces.h"
#include "adapter/records/service.h"

namespace kelvo::adapter {

// The base of every live service: a description and the publisher its
// messages go through. Service kinds derive from it and may add interfaces
// to the description while they are constructed; after that the
// description does not change, so reading it needs no lock.
class ServiceBase : public Service {
 public:
  ServiceBase(std::shared_ptr<Publisher> publisher, records::Service description);

  std::string Name() const override;
  // Publishes through the publisher's PublishServiceMessage with this service.
  Status SendMessage(bus::VexaMessage message) override;
  records::Service Description() const override;
  std::string Topic() const override;

 protected:
  // For constructors of derived services only.
  records::Service& MutableDescription() { return description_; }
  const std::shared_ptr<Publisher>& publisher() const { return publisher_; }

 private:
  const std::shared_ptr<Publisher> publisher_;
  records::Service description_;
};

// A plain service of the given description.
std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    records::Service description);

}  // namespace kelvo::adapter
