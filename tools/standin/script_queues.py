"""Answers a test queues for an endpoint of the stand-in, by endpoint key. Each answer is used
its "times" (default 1) before the next one in line; an endpoint with nothing queued answers
normally."""

import collections


class ScriptQueues(collections.defaultdict):
    def __init__(self):
        super().__init__(collections.deque)

    def next(self, key):
        """The answer to use now for `key`, or None when nothing is queued."""
        queue = self.get(key)
        if not queue:
            return None
        answer = queue[0]
        answer["times"] = answer.get("times", 1) - 1
        if answer["times"] <= 0:
            queue.popleft()
        return answer
