#include "ZERB/connection/ResolveTaskPool.h"

#include "Common/Logging.h"
#include "net/LogThrottle.h"

#include <algorithm>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ResolveTaskPool")

ResolveTaskPool::ResolveTaskPool(std::size_t maxThreads, std::size_t maxInProgress, std::size_t maxWaiting,
                                 std::size_t maxWaitingPerKey, std::size_t maxInProgressPerKey, ThreadStart threadStart)
    : m_maxThreads(maxThreads),
      m_maxInProgress(maxInProgress),
      m_maxWaiting(maxWaiting),
      m_maxWaitingPerKey(maxWaitingPerKey == 0 ? maxWaiting : maxWaitingPerKey),
      m_maxInProgressPerKey(maxInProgressPerKey == 0 ? maxInProgress : maxInProgressPerKey),
      m_maxFirstSteps(maxThreads > 1 ? maxThreads / 2 : 1),
      m_threadStart(threadStart),
      m_timeKept(&m_lock),
      m_work(&m_lock),
      m_stopping(false),
      m_turn(0),
      m_submitted(0),
      m_live(0),
      m_idle(0),
      m_timeKeeper(false),
      m_firstStepsRunning(0)
{
}

ResolveTaskPool::~ResolveTaskPool()
{
    stop();
}

void ResolveTaskPool::start()
{
    Common::AutoLock guard(m_lock);
    m_stopping = false;
}

void ResolveTaskPool::startThread(Common::OwnedThread& thread, const std::string& name, std::function<void()> body)
{
    thread.start(name, std::move(body));
}

ResolveTaskPool::Submitted ResolveTaskPool::submit(std::unique_ptr<Job> job, const std::string& key, JobId* id,
                                                   std::vector<JobId>* dropped)
{
    // The jobs dropped here go with no lock held (each holds its peer's channel).
    std::vector<std::unique_ptr<Job>> gone;
    JobId submitted = 0;
    {
        Common::AutoLock guard(m_lock);
        if (m_stopping)
            return Submitted::Stopped;
        submitted = m_submitted++;
        if (id)
            *id = submitted;
        // A waiting job that could begin has begun already (admitWaiting), and one of this key
        // that waits for its key's place means the key has none: a job that begins now overtakes
        // nobody who could.
        if (m_inProgress.size() >= m_maxInProgress || waitsForItsKey(key))
        {
            if (m_waitingPlaces.heldBy(key) >= m_maxWaitingPerKey)
                return Submitted::KeyFull;
            Submitted outcome = Submitted::Queued;
            if (m_waiting.size() >= m_maxWaiting)
            {
                const auto taken = placeToTake(key);
                if (taken == m_waiting.end())
                    return Submitted::Full;
                // Its key keeps the turns it had: the one given up is simply not taken.
                leaveWaiting(taken->second.key);
                gone.push_back(std::move(taken->second.job));
                if (dropped)
                    dropped->push_back(taken->first.second);
                m_waiting.erase(taken);
                outcome = Submitted::QueuedInItsPlace;
            }
            // A key whose job was the last to begin has had the current turn.
            const std::uint64_t turn =
                m_waitingPlaces.heldBy(key) != 0 ? m_keys.at(key).lastTurn + 1 : m_turn + (key == m_lastKey ? 1 : 0);
            wait(std::move(job), key, submitted, turn, waitsForItsKey(key));
            return outcome; // the lock goes first, then the dropped job
        }
        begin(std::move(job), key, submitted, Waited::NotAtAll);
        wakeOne();
        if (!needsThread())
            return Submitted::Queued;
        ++m_live;
    }
    reapEnded();
    std::unique_ptr<Worker> worker(new Worker());
    Worker& self = *worker;
    try
    {
        m_threadStart(worker->thread, "ZERB.ResolveTask", [this, &self] { threadMain(self); });
        m_workers.push_back(std::move(worker));
        return Submitted::Queued;
    }
    catch (const std::exception& e)
    {
        {
            Common::AutoLock guard(m_lock);
            // The threads there are take the steps in turn.
            if (--m_live != 0)
                return Submitted::Queued;
            // With none, every job would wait for ever. A thread stays while any job is in progress,
            // so with none left no job has run a step: nothing of theirs needs undoing.
            gone = dropEverything(submitted, dropped);
        }
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "cannot start a resolve task thread, and none runs: "
                                  << e.what() << "; every job held is dropped (" << gone.size() << ")");
    }
    return Submitted::NoThread;
}

std::vector<std::unique_ptr<ResolveTaskPool::Job>> ResolveTaskPool::dropEverything(JobId id,
                                                                                   std::vector<JobId>* dropped)
{
    std::vector<std::unique_ptr<Job>> gone;
    for (auto& begun : m_inProgress)
    {
        if (dropped && begun.second.id != id)
            dropped->push_back(begun.second.id);
        gone.push_back(std::move(begun.second.job));
    }
    for (auto& waiting : m_waiting)
    {
        if (dropped)
            dropped->push_back(waiting.first.second);
        gone.push_back(std::move(waiting.second.job));
    }
    m_inProgress.clear();
    m_waiting.clear();
    m_waitingPlaces.clear();
    m_keys.clear();
    m_ready.clear();
    m_readyFirst.clear();
    return gone;
}

ResolveTaskPool::Cancelled ResolveTaskPool::cancel(JobId id)
{
    std::unique_ptr<Job> dropped;
    Cancelled cancelled = Cancelled::Unknown;
    {
        Common::AutoLock guard(m_lock);
        const auto begun =
            std::find_if(m_inProgress.begin(), m_inProgress.end(),
                         [id](const std::pair<Job* const, InProgress>& entry) { return entry.second.id == id; });
        if (begun != m_inProgress.end())
        {
            Job* const job = begun->first;
            InProgress& state = begun->second;
            if (state.cancelled)
                return Cancelled::Abandoning;
            if (!state.stepped && state.waited != Waited::NotAtAll)
            {
                // Begun at the very end of its wait: nothing of it has run, and another waiting job
                // may take its place.
                cancelled =
                    state.waited == Waited::ForItsKeysPlace ? Cancelled::DroppedKeyFull : Cancelled::DroppedWaiting;
                m_readyFirst.erase(std::find(m_readyFirst.begin(), m_readyFirst.end(), job));
                dropped = end(job);
                admitWaiting();
                wakeOne();
            }
            else
            {
                state.cancelled = true;
                // One that waits between steps is due now; one that is ready or running comes to
                // its abandon when a thread takes it next.
                for (auto timer = m_timers.begin(); timer != m_timers.end(); ++timer)
                {
                    if (timer->second == job)
                    {
                        m_timers.erase(timer);
                        m_ready.push_back(job);
                        wakeOne();
                        break;
                    }
                }
                return Cancelled::Abandoning;
            }
        }
        for (auto waiting = m_waiting.begin(); !dropped && waiting != m_waiting.end(); ++waiting)
        {
            if (waiting->first.second != id)
                continue;
            cancelled = waitsForItsKey(waiting->second.key) ? Cancelled::DroppedKeyFull : Cancelled::DroppedWaiting;
            leaveWaiting(waiting->second.key);
            dropped = std::move(waiting->second.job);
            m_waiting.erase(waiting);
            break;
        }
    }
    // It holds its peer's channel: let go with no lock held.
    dropped.reset();
    return cancelled;
}

void ResolveTaskPool::reapEnded()
{
    for (auto worker = m_workers.begin(); worker != m_workers.end();)
    {
        if ((*worker)->ended.load())
        {
            (*worker)->thread.join();
            worker = m_workers.erase(worker);
        }
        else
            ++worker;
    }
}

void ResolveTaskPool::stop()
{
    {
        Common::AutoLock guard(m_lock);
        m_stopping = true;
    }
    m_timeKept.Broadcast();
    m_work.Broadcast();
    for (const auto& worker : m_workers)
        worker->thread.join();
    m_workers.clear();
    std::unordered_map<Job*, InProgress> inProgress;
    std::map<WaitingPlace, WaitingJob> waiting;
    {
        Common::AutoLock guard(m_lock);
        inProgress.swap(m_inProgress);
        waiting.swap(m_waiting);
        m_waitingPlaces.clear();
        m_keys.clear();
        m_ready.clear();
        m_readyFirst.clear();
        m_timers.clear();
        m_live = 0;
    }
    // On the stopping thread, with no step running: whatever they hold goes here.
    for (const auto& job : inProgress)
        job.second.job->abandon();
}

void ResolveTaskPool::takeDue(const Common::Time& now)
{
    while (!m_timers.empty() && m_timers.begin()->first <= now)
    {
        m_ready.push_back(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
    }
}

void ResolveTaskPool::begin(std::unique_ptr<Job> job, const std::string& key, JobId id, Waited waited)
{
    Job* const begun = job.get();
    m_lastKey = key;
    ++m_keys[key].inProgress;
    m_inProgress.emplace(begun, InProgress{std::move(job), key, id, false, waited, false});
    m_readyFirst.push_back(begun);
}

void ResolveTaskPool::wait(std::unique_ptr<Job> job, const std::string& key, JobId id, std::uint64_t turn,
                           bool forItsKey)
{
    KeyJobs& jobs = m_keys[key];
    jobs.lastTurn = m_waitingPlaces.heldBy(key) == 0 ? turn : std::max(jobs.lastTurn, turn);
    m_waitingPlaces.take(key);
    m_waiting.emplace(WaitingPlace(turn, id), WaitingJob{std::move(job), key, forItsKey});
}

std::map<ResolveTaskPool::WaitingPlace, ResolveTaskPool::WaitingJob>::iterator
ResolveTaskPool::placeToTake(const std::string& key)
{
    const std::string* giver = m_waitingPlaces.giverTo(key);
    if (!giver)
        return m_waiting.end();
    // A key's waiting jobs come in turn in the order they came: its latest in turn is its newest.
    for (auto place = m_waiting.end(); place != m_waiting.begin();)
    {
        --place;
        if (place->second.key == *giver)
            return place;
    }
    return m_waiting.end();
}

void ResolveTaskPool::leaveWaiting(const std::string& key)
{
    m_waitingPlaces.leave(key);
    const auto jobs = m_keys.find(key);
    if (jobs->second.inProgress == 0 && m_waitingPlaces.heldBy(key) == 0)
        m_keys.erase(jobs);
}

bool ResolveTaskPool::waitsForItsKey(const std::string& key) const
{
    const auto known = m_keys.find(key);
    return known != m_keys.end() && known->second.inProgress >= m_maxInProgressPerKey;
}

std::unique_ptr<ResolveTaskPool::Job> ResolveTaskPool::end(Job* job)
{
    const auto found = m_inProgress.find(job);
    std::unique_ptr<Job> ended = std::move(found->second.job);
    const auto jobs = m_keys.find(found->second.key);
    if (--jobs->second.inProgress == 0 && m_waitingPlaces.heldBy(found->second.key) == 0)
        m_keys.erase(jobs);
    m_inProgress.erase(found);
    return ended;
}

void ResolveTaskPool::admitWaiting()
{
    while (m_inProgress.size() < m_maxInProgress)
    {
        // Of the keys with room, one with the fewest jobs in progress, the first in turn among
        // those: a key that holds no place goes ahead of every key that holds some. Jobs of keys
        // without room keep their turn and go first once their key has room again.
        auto chosen = m_waiting.end();
        std::size_t fewest = 0;
        for (auto next = m_waiting.begin(); next != m_waiting.end(); ++next)
        {
            const std::size_t inProgress = m_keys.at(next->second.key).inProgress;
            if (inProgress >= m_maxInProgressPerKey || (chosen != m_waiting.end() && inProgress >= fewest))
                continue;
            chosen = next;
            fewest = inProgress;
            if (fewest == 0)
                break;
        }
        if (chosen == m_waiting.end())
            return;
        m_turn = std::max(m_turn, chosen->first.first);
        m_waitingPlaces.leave(chosen->second.key);
        begin(std::move(chosen->second.job), chosen->second.key, chosen->first.second,
              chosen->second.forItsKey ? Waited::ForItsKeysPlace : Waited::ForAPlace);
        m_waiting.erase(chosen);
    }
}

void ResolveTaskPool::wakeOne()
{
    if (m_idle != 0)
        m_work.Signal();
    else if (m_timeKeeper)
        m_timeKept.Signal();
}

bool ResolveTaskPool::needsThread() const
{
    // A thread for each job in progress, up to the bound: each busy thread runs a step of one, so
    // every step that may run finds a thread, and the threads that first steps keep busy leave
    // the others to the later steps and the time keeping.
    return m_live < m_maxThreads && m_live < m_inProgress.size();
}

std::size_t ResolveTaskPool::takeable() const
{
    const std::size_t firstRoom = m_maxFirstSteps - m_firstStepsRunning;
    return m_ready.size() + std::min(m_readyFirst.size(), firstRoom);
}

ResolveTaskPool::Job* ResolveTaskPool::takeReady(bool& first)
{
    first = m_ready.empty();
    if (!first)
    {
        Job* const job = m_ready.front();
        m_ready.pop_front();
        return job;
    }
    if (m_readyFirst.empty() || m_firstStepsRunning >= m_maxFirstSteps)
        return nullptr;
    Job* const job = m_readyFirst.front();
    m_readyFirst.pop_front();
    m_inProgress.at(job).stepped = true;
    ++m_firstStepsRunning;
    return job;
}

void ResolveTaskPool::threadMain(Worker& self)
{
    // A job that has ended goes with no lock held (it may hold a peer's channel).
    std::unique_ptr<Job> ended;
    {
        Common::AutoLock guard(m_lock);
        while (!m_stopping)
        {
            takeDue(Common::Time::Now());
            bool first = false;
            if (Job* const job = takeReady(first))
            {
                // While this step runs, another thread takes the next one or keeps the time.
                if (takeable() != 0 || (!m_timers.empty() && !m_timeKeeper))
                    wakeOne();
                int waitMs = -1;
                const InProgress& state = m_inProgress.at(job);
                const bool cancelled = state.cancelled;
                const Waited waited = first ? state.waited : Waited::NotAtAll;
                {
                    Common::AutoUnlock unlocked(m_lock);
                    ended.reset();
                    if (cancelled)
                        job->abandon();
                    else
                    {
                        if (waited != Waited::NotAtAll)
                            job->beganAfterWaiting(waited);
                        waitMs = job->step();
                    }
                }
                if (first && --m_firstStepsRunning == m_maxFirstSteps - 1 && !m_readyFirst.empty())
                    wakeOne();
                if (waitMs < 0)
                {
                    ended = end(job);
                    admitWaiting();
                }
                else if (m_inProgress.at(job).cancelled)
                {
                    // Cancelled while the step ran: its abandon comes next, without its wait.
                    m_ready.push_back(job);
                }
                else if (!m_stopping)
                {
                    const auto timer = m_timers.emplace(Common::Time::Now() + static_cast<int64_t>(waitMs) * 1000, job);
                    // The time keeper waits for a later one; without one, this thread keeps the time next.
                    if (timer == m_timers.begin() && m_timeKeeper)
                        m_timeKept.Signal();
                }
                continue;
            }
            if (ended)
            {
                Common::AutoUnlock unlocked(m_lock);
                ended.reset();
                continue;
            }
            if (!m_timers.empty() && !m_timeKeeper)
            {
                m_timeKeeper = true;
                m_timeKept.WaitForTimeout(m_timers.begin()->first);
                m_timeKeeper = false;
                continue;
            }
            // Woken for a step, for the time keeping, or to leave once nothing is in progress.
            ++m_idle;
            const bool idle =
                m_work.WaitForTimeout(Common::Time::Now() + static_cast<int64_t>(kIdleMilliseconds) * 1000);
            --m_idle;
            if (idle && m_inProgress.empty())
            {
                --m_live;
                break;
            }
        }
    }
    ended.reset();
    self.ended = true;
}

} // namespace ZERB
