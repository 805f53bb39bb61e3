#include "account.hpp"

#include <mutex>

namespace velor {

namespace {

std::mutex cell_mutex;
std::shared_ptr<Accounts> cell_value;

} // namespace

bool set_account_cell(std::shared_ptr<Accounts> accounts) {
    std::lock_guard lock(cell_mutex);
    if (cell_value)
        return false;
    cell_value = std::move(accounts);
    return true;
}

std::shared_ptr<Accounts> account_cell() {
    std::lock_guard lock(cell_mutex);
    return cell_value;
}

} // namespace velor
