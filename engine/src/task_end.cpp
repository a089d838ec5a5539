/*
 * These helpers read a task's ending exception. first_cause unwraps asio's multiple_exceptions to
 * its first exception and otherwise returns the input. is_cancellation treats only an
 * operation_aborted system_error from that cause as the task's own stop.
 */
#include "task_end.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace sivex::engine {

std::exception_ptr first_cause(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::asio::multiple_exceptions& all) {
        return all.first_exception();
    } catch (...) {
        return e;
    }
}

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(first_cause(e));
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace sivex::engine
