// The executor that runs the collection thread.
#pragma once

class ThreadExecutor {
public:
    void start();
    void stop();
};

extern ThreadExecutor g_thread_executor;
