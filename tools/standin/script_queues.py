"""Answers a test queues for an endpoint of the stand-in, by endpoint key. Each answer is used
its "times" (default 1) before the next one in line; an endpoint with nothing queued answers
normally."""

import asyncio
import collections

from aiohttp import web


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


def scripted_response(request, answer):
    """The response an answer describes: a status with raw text, JSON or nothing; or, with
    "drop", no answer at all (the connection ends, as when a network fails)."""
    if answer.get("drop"):
        request.transport.abort()
        raise asyncio.CancelledError()
    status = int(answer.get("status", 200))
    if "raw" in answer:
        return web.Response(status=status, text=answer["raw"], content_type="text/plain")
    if "json" in answer:
        return web.json_response(answer["json"], status=status)
    return web.Response(status=status)
