// The one answer of a scheme request, however late and from whichever thread it comes.
#include <utility>

#include "framework/backend.h"
#include "framework/ui_thread.h"

namespace norvanta::framework::backend {

SchemeReply::SchemeReply(std::function<void(SchemeResponse)> deliver)
    : deliver_(std::move(deliver)) {}

SchemeReply::~SchemeReply() {
    if (!deliver_) return;
    // Nobody answered: the engine still gets an answer, on the UI thread where its request lives.
    run_on_ui([deliver = std::move(deliver_)] {
        deliver(SchemeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "no answer"});
    });
}

void SchemeReply::complete(SchemeResponse response) {
    if (completed_.exchange(true)) return;
    run_on_ui([self = shared_from_this(), response = std::move(response)]() mutable {
        // The view may have gone between the completion and this turn of the loop.
        auto deliver = std::move(self->deliver_);
        self->deliver_ = nullptr;
        if (deliver && !self->cancelled_.load()) deliver(std::move(response));
    });
}

void SchemeReply::cancel() {
    cancelled_.store(true);
    completed_.store(true);
    deliver_ = nullptr;
}

}  // namespace norvanta::framework::backend
