// Select: run several awaitables at once; the first to finish wins and the others are
// cancelled (select returns once they have all ended). The result is a variant whose index
// is the winner's position (void results become std::monostate); a winner that threw
// rethrows.
//
// Branches run on one strand of their own, so their wake-ups, their completion and the
// cancellation of the losers are serialised. When several branches are ready at the same
// time, the one started first wins: select starts them in argument order (earlier
// arguments take priority), select_fair in a rotation with a random first branch.
//
// A branch must be cancel-safe: once it has taken something out of a source it must not
// suspend again before finishing. The receives of this kit are (they take their value only
// after a wake-up that was not cancelled), and so is any coroutine that moves what it
// received into state it keeps outside the branch before awaiting anything else.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/run_on.hpp"
#include "runtime/wait_queue.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

template <class T> using Unvoid = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Index 0 of a tagged result means "no value" (what the group stores for a branch that
// never produced one); branch i is at index i + 1.
//
// co_spawn (Asio 1.81) suspends once more, in a post, after a coroutine that finished without
// ever suspending; a branch that loses during that post loses what it took. So every branch
// first gives way once: its completion then reaches the group at once, and a branch cancelled
// meanwhile ends before it takes anything.
template <std::size_t I, class Tagged, class T>
asio::awaitable<Tagged> tag_branch(asio::awaitable<T> branch) {
    co_await asio::post(asio::use_awaitable);
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(branch);
        co_return Tagged(std::in_place_index<I + 1>);
    } else {
        co_return Tagged(std::in_place_index<I + 1>, co_await std::move(branch));
    }
}

template <class Out, class Tagged, std::size_t... I>
Out untag(Tagged&& tagged, std::index_sequence<I...>) {
    std::optional<Out> out;
    ((tagged.index() == I + 1
          ? (out.emplace(std::in_place_index<I>, std::get<I + 1>(std::move(tagged))), 0)
          : 0),
     ...);
    return std::move(*out);
}

// Runs on the branches' strand, so every branch starts (up to its first suspension)
// inside the group's launch. A branch cancelled before it started would hit Asio 1.81's
// co_spawn entry point, which then throws out of the io_context.
template <class Tagged, std::size_t N>
asio::awaitable<Tagged> race(std::array<asio::awaitable<Tagged>, N> tagged,
                             std::array<std::size_t, N> order) {
    auto strand = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(strand, std::move(tagged[0]), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(N);
    for (std::size_t i : order)
        ops.push_back(asio::co_spawn(strand, std::move(tagged[i]), asio::deferred));
    auto [completed, errors, values] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::size_t winner = completed.at(0);
    if (errors[winner])
        std::rethrow_exception(errors[winner]);
    co_return std::move(values[winner]);
}

template <class... T, std::size_t... I>
asio::awaitable<std::variant<Unvoid<T>...>>
select_in_order(std::array<std::size_t, sizeof...(T)> order, std::index_sequence<I...> indexes,
                asio::awaitable<T>... branches) {
    using Tagged = std::variant<std::monostate, Unvoid<T>...>;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::array<asio::awaitable<Tagged>, sizeof...(T)> tagged{
        tag_branch<I, Tagged>(std::move(branches))...};
    Tagged result =
        co_await runtime::run_on(strand, race(std::move(tagged), order));
    co_return untag<std::variant<Unvoid<T>...>>(std::move(result), indexes);
}

} // namespace detail

// The first branch to finish; on a tie the earliest argument.
template <class... T>
asio::awaitable<std::variant<Unvoid<T>...>> select(asio::awaitable<T>... branches) {
    static_assert(sizeof...(T) >= 1);
    std::array<std::size_t, sizeof...(T)> order{};
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    return detail::select_in_order(order, std::index_sequence_for<T...>{}, std::move(branches)...);
}

// The first branch to finish; on a tie a branch picked by `random` (a rotation of the
// argument order with a random first branch, fresh on every call).
template <class... T>
asio::awaitable<std::variant<Unvoid<T>...>> select_fair(RandomSource& random,
                                                        asio::awaitable<T>... branches) {
    static_assert(sizeof...(T) >= 1);
    auto first = random.below(sizeof...(T));
    std::size_t start = first.ok() ? static_cast<std::size_t>(*first) : 0;
    std::array<std::size_t, sizeof...(T)> order{};
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = (start + i) % order.size();
    return detail::select_in_order(order, std::index_sequence_for<T...>{}, std::move(branches)...);
}

// Runs `operation` for at most `limit` on `clock`: its result, or nullopt when the time ran
// out first (the operation is then cancelled). On a tie the operation wins.
template <class T>
asio::awaitable<std::optional<Unvoid<T>>> with_timeout(asio::awaitable<T> operation, Duration limit,
                                                       Clock& clock) {
    auto outcome = co_await select(std::move(operation), clock.sleep_for(limit));
    if (outcome.index() == 0)
        co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}

} // namespace velor::runtime
