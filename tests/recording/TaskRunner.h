#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <memory>

namespace kestrova::test {

namespace detail {
template <typename T>
QCoro::Task<int> awaitInto(QCoro::Task<T>& task, std::shared_ptr<T> value, std::exception_ptr& error)
{
    try {
        *value = co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    co_return 0;
}
} // namespace detail

// Like runTask, but a task that throws rethrows here instead of leaving the
// nested event loop running forever (QCoro::waitFor drops the exception).
template <typename T>
T runThrowingTask(QCoro::Task<T>&& task)
{
    auto value = std::make_shared<T>();
    std::exception_ptr error;
    QCoro::waitFor(detail::awaitInto(task, value, error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

} // namespace kestrova::test
