#pragma once

// Promises of completion-handler calls: `work` runs on the queue with a handler, and the
// handler's arguments settle the promise. A handler called more than once settles only once.
//
// The number-carrying shapes (bool, integer, double) are wrapObjectCompletion and
// wrapObjectOrErrorCompletion of that type.

#include <functional>
#include <optional>
#include <utility>

#include "quenda/core/promise.h"

namespace kv::quenda {

// Handler without arguments: fulfilled with Empty.
inline Promise<Empty> wrapCompletion(platform::Executor& queue, std::function<void(std::function<void()>)> work) {
  return Promise<Empty>::async(queue, [work = std::move(work)](auto fulfill, auto) {
    work([fulfill] { fulfill(Empty{}); });
  });
}

// Handler with a value: fulfilled with it.
template <typename T>
Promise<T> wrapObjectCompletion(platform::Executor& queue, std::function<void(std::function<void(T)>)> work) {
  return Promise<T>::async(queue, [work = std::move(work)](auto fulfill, auto) {
    work([fulfill](T value) { fulfill(std::move(value)); });
  });
}

// Handler with an optional error: rejected when there is one, else fulfilled with Empty.
inline Promise<Empty> wrapErrorCompletion(platform::Executor& queue,
                                          std::function<void(std::function<void(std::optional<QNDError>)>)> work) {
  return Promise<Empty>::async(queue, [work = std::move(work)](auto fulfill, auto reject) {
    work([fulfill, reject](std::optional<QNDError> error) {
      if (error) {
        reject(std::move(*error));
      } else {
        fulfill(Empty{});
      }
    });
  });
}

// Handler with a value and an optional error: the error wins.
template <typename T>
Promise<T> wrapObjectOrErrorCompletion(platform::Executor& queue,
                                       std::function<void(std::function<void(T, std::optional<QNDError>)>)> work) {
  return Promise<T>::async(queue, [work = std::move(work)](auto fulfill, auto reject) {
    work([fulfill, reject](T value, std::optional<QNDError> error) {
      if (error) {
        reject(std::move(*error));
      } else {
        fulfill(std::move(value));
      }
    });
  });
}

// The same with the error first.
template <typename T>
Promise<T> wrapErrorOrObjectCompletion(platform::Executor& queue,
                                       std::function<void(std::function<void(std::optional<QNDError>, T)>)> work) {
  return wrapObjectOrErrorCompletion<T>(queue, [work = std::move(work)](std::function<void(T, std::optional<QNDError>)> handler) {
    work([handler](std::optional<QNDError> error, T value) { handler(std::move(value), std::move(error)); });
  });
}

// Handler with two values and an optional error: fulfilled with the pair.
template <typename A, typename B>
Promise<std::pair<A, B>> wrap2ObjectsOrErrorCompletion(
    platform::Executor& queue, std::function<void(std::function<void(A, B, std::optional<QNDError>)>)> work) {
  return wrapObjectOrErrorCompletion<std::pair<A, B>>(
      queue, [work = std::move(work)](std::function<void(std::pair<A, B>, std::optional<QNDError>)> handler) {
        work([handler](A a, B b, std::optional<QNDError> error) {
          handler(std::make_pair(std::move(a), std::move(b)), std::move(error));
        });
      });
}

}  // namespace kv::quenda
