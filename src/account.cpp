#include "account.hpp"

namespace velor {

bool set_account_cell(std::shared_ptr<Accounts> accounts) {
    return account::process_account_cell().set(std::move(accounts));
}

std::shared_ptr<Accounts> account_cell() {
    return account::process_account_cell().get();
}

} // namespace velor
