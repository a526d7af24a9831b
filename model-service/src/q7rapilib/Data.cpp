/*
 * Serves one engine identifier, or a filtered view of one, to a client: its description, default
 * and values, block-wise reading of a set, queued writes, and the opening of views and iterators.
 * Engine work needs the engine lock, which a Data shares with its views, and engine failures go to
 * the log and, where the caller can be told, into a Status. initData or initSetData stores the
 * callback that later blocks and confirmations go to. A Data lists the views and iterators it
 * opened and closes them before it deletes its own handle; from then on m_Handle is -2.
 */
#include "q7rapilib/Data.h"

#include "q7rapilib/EngineValue.h"
#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/Flusher.h"
#include "q7rapilib/Iterator.h"
#include "q7rapilib/RemoteDataType.h"
#include "q7rapilib/Session.h"

#include "q7ifc/IVelmo.h"
#include "q7ifc/TextCopy.h"

#include "RAPI/rapiIds.h"

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"

#include "Common/Logging.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.Data")

const char* const kClassName = "Data";
// The engine's read-only bit of an identifier's flags.
const int kReadOnlyFlag = 16;
// The engine's attribute type of an index: its declaration domain is the set it runs over.
const int kEngineIndex = 60;
// getRange answers with this many NUL characters when it has no name to give, so that answer has
// length 16 and is not an empty string.
const size_t kNoRangeLength = 16;

// The kinds read without a tuple. They include the results of fullySlicedType, which turns 33 to
// 37 into 17 to 21.
bool isScalarKind(int type)
{
    return type >= 17 && type <= 21;
}

// Closes what a closing data object took out of its views or iterators. REQUIRES: the engine lock
// is held, which internalClose needs.
template <class Object>
void closeAll(const std::vector<Common::SmartPtr<Object>>& taken)
{
    // The caller has already swapped these objects out of its list, so no list lock is held while
    // they close. The smart pointers in taken keep each object alive until the loop is done.
    for (const Common::SmartPtr<Object>& object : taken)
        object->internalClose();
}

// Takes object out of list; false when it was not there (closed already).
template <class Object>
bool removeFrom(std::vector<Common::SmartPtr<Object>>& list, Object* object)
{
    // Compares addresses, so it finds this very object and not another one for the same
    // identifier.
    auto found = std::find_if(list.begin(), list.end(),
                              [object](const Common::SmartPtr<Object>& entry) { return entry.get() == object; });
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

// The filter's mark of an index that is not sliced.
const int kNotSliced = static_cast<int>(0xbac4e102u);

// The kind of a view that fixes every index of a parameter of kind type.
int fullySlicedType(int type)
{
    // Kind 33 becomes 17 and 37 becomes 21. Another kind gives -1, which isScalarKind refuses, so
    // readScalar reads nothing for such a view.
    switch (type)
    {
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
        return type - 16;
    default:
        return -1;
    }
}

} // namespace

// A null name is taken as empty. m_LogName is copied from m_Name, so m_Name must stay declared
// before it in the class: members are initialised in declaration order. The engine lock is held by
// reference and must outlive this object. Without a session the block size is worked out from a
// transmit size of 0.
Data::Data(const char* name, Data* parent, int handle, int dimension, int dataVersion, int type,
           ThreadState& engineLock, Session* session)
    : m_Session(session),
      m_Parent(parent),
      m_ViewCount(0),
      m_Handle(handle),
      m_DataVersion(dataVersion),
      m_EngineLock(engineLock),
      m_Name(name ? name : ""),
      m_LogName(m_Name),
      m_Dimension(dimension),
      m_Type(type),
      m_ReadOnly(false),
      m_IteratorBlockSize(iteratorBlockSize(session ? session->getMaxTransmitSize() : 0, type, dimension))
{
    LOG4CXX_TRACE(logger(), m_LogName << ": ctor");
}

Data::~Data() noexcept
{
    LOG4CXX_TRACE(logger(), m_LogName << ": dtor");
    m_Parent = nullptr;
}

const char* Data::getName() const
{
    return m_Name.c_str();
}

int Data::getHandle() const
{
    return m_Handle;
}

int Data::getType() const
{
    return m_Type;
}

int Data::getDataVersion() const
{
    return m_DataVersion;
}

int Data::getDimension() const
{
    return m_Dimension;
}

bool Data::isReadOnly() const
{
    // Tells what initData stored. It is false before that, and initSetData and initScalar hand the
    // flag to the caller without storing it here.
    return m_ReadOnly;
}

int Data::getIteratorBlockSize() const
{
    return m_IteratorBlockSize;
}

void Data::setIteratorBlockSize(int blockSize)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": setIteratorBlockSize ( " << blockSize << ")");
    // Sets the upper limit for iterators opened from now on; openIterator lowers a client's larger
    // wish to it.
    m_IteratorBlockSize = blockSize;
}

ThreadState& Data::getEngineLock() const
{
    return m_EngineLock;
}

void Data::setViewIndex(int index)
{
    // The log name of a view "Stock" with index 0 is "Stock_0". m_Name stays as it was, because
    // the engine is asked for the identifier by that name.
    m_LogName = m_Name + "_" + std::to_string(index);
}

const std::string& Data::getLogName() const
{
    return m_LogName;
}

const std::vector<int>& Data::getCallDomains() const
{
    return m_CallDomains;
}

const std::vector<int>& Data::getSlices() const
{
    return m_Slices;
}

q7ifc::IVelmo* Data::getVelmo() const
{
    // Callers check the result for null, which stands for an engine already closed. Do not keep
    // the pointer after releasing the engine lock: getSetData asks again for each block because
    // the engine may close between two of them.
    return m_Session->getVelmo();
}

Common::SmartPtr<RAPI::IDataCallBack> Data::getCallBack() const
{
    // The counted pointer is copied under the lock, so the callback stays alive while the caller
    // uses it, even if initData replaces it meanwhile.
    Common::AutoLock hold(m_CallBackLock);
    return m_CallBack;
}

// Stores the callback, then collects the read-only flag and, for each index, the names of its root
// set and its domain set. An engine failure ends it early: status has the error and info holds
// what was gathered so far. With no engine the caller gets the dimension alone and status is
// untouched.
RAPI::DataInfo Data::initData(RAPI::IDataCallBack* idCallBack, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": initData");
    {
        Common::AutoLock hold(m_CallBackLock);
        m_CallBack = idCallBack;
    }
    RAPI::DataInfo info;
    info.Dimension = m_Dimension;
    info.ReadOnly = false;
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    // A negative dimension would turn into a huge size in the casts to size_t below.
    if (!velmo || m_Dimension < 0)
        return info;
    // The engine writes one entry per index of the handle, which for a view can be more than
    // m_Dimension, so the buffers are sized by domainRoom.
    const size_t room = domainRoom(velmo);
    std::vector<int> roots(room, 0);
    if (!velmo->AttributeRootDomain(m_Handle, roots.data()))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeRootDomain(m_Handle,&roots[0])");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return info;
    }
    int flags = 0;
    if (!velmo->AttributeFlagsGet(m_Handle, &flags))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeFlagsGet(m_Handle,&flags)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return info;
    }
    // Other bits do not matter: flags of 18 give 18 & 16 = 16, read-only, while flags of 2 give 0.
    info.ReadOnly = (flags & kReadOnlyFlag) != 0;
    // Kept for openIterator, which cleans up the identifier only when it is not read-only.
    m_ReadOnly = info.ReadOnly;
    // Sized before the loop, so the list has one entry per index even if a name lookup fails
    // halfway; the entries not reached stay empty.
    info.RootSets.assign(static_cast<size_t>(m_Dimension), std::string());
    for (int i = 0; i < m_Dimension; ++i)
        if (!m_Session->getNameAttribute(status, roots[i], info.RootSets[i]))
            return info;
    std::vector<int> indexDomains(room, 0);
    if (!velmo->AttributeDeclarationDomain(m_Handle, indexDomains.data()))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeDeclarationDomain(m_Handle,&indexdomains[0])");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return info;
    }
    info.DomainSets.assign(static_cast<size_t>(m_Dimension), std::string());
    for (int i = 0; i < m_Dimension; ++i)
    {
        int engineType = 0;
        if (!velmo->AttributeType(indexDomains[i], &engineType))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->AttributeType(indexdomains[i],&Q7APItype)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
            return info;
        }
        int domain = indexDomains[i];
        // An index declared over an engine index needs a second step: the first answer is the
        // index, and its own declaration domain is the set whose name the client needs. For other
        // types the first answer is used directly.
        if (engineType == kEngineIndex)
        {
            // Room for any dimension an engine may tell for an index: one set.
            std::vector<int> set(room, 0);
            if (!velmo->AttributeDeclarationDomain(indexDomains[i], set.data()))
            {
                LOG4CXX_ERROR(logger(), "getVelmo()->AttributeDeclarationDomain(indexdomains[i], &sethandle)");
                getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
                return info;
            }
            domain = set[0];
        }
        if (!m_Session->getNameAttribute(status, domain, info.DomainSets[i]))
            return info;
    }
    return info;
}

// Gives the number of ints a buffer needs when the engine writes one per index. A view with one
// free index on an identifier with three has m_Dimension 1 and a full dimension of 3, so the room
// is 3. The call's result is not checked, as both counts start at m_Dimension. The minimum of 1
// lets callers read entry 0 even for a scalar. REQUIRES: the engine lock.
size_t Data::domainRoom(q7ifc::IVelmo* velmo) const
{
    // A view's engine handle may tell more indices than its sliced dimension: room for both.
    int fullDimension = m_Dimension;
    int slicedDimension = m_Dimension;
    velmo->AttributeDimension(m_Handle, &fullDimension, &slicedDimension);
    return static_cast<size_t>(std::max({m_Dimension, fullDimension, slicedDimension, 1}));
}

// The counterpart of initData for sets: stores the callback, then reads the parent set's name and
// the read-only flag. The flag goes to the caller only and m_ReadOnly is left alone.
RAPI::SetDataInfo Data::initSetData(RAPI::IDataCallBack* idCallBack, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": initSetData");
    {
        Common::AutoLock hold(m_CallBackLock);
        m_CallBack = idCallBack;
    }
    RAPI::SetDataInfo info;
    info.ReadOnly = false;
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo)
        return info;
    // For type 9 no parent is looked up and ParentSet keeps its initial value.
    if (m_Type != 9)
    {
        // The engine writes one set per index: the parent set is the first.
        std::vector<int> parentSets(domainRoom(velmo), 0);
        if (!velmo->AttributeDeclarationDomain(m_Handle, parentSets.data()))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->AttributeDeclarationDomain(m_Handle, &parentset)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
            return info;
        }
        // A failed name lookup does not end the method: its error stays in status and the flags
        // are still read.
        m_Session->getNameAttribute(status, parentSets[0], info.ParentSet);
    }
    int flags = 0;
    if (!velmo->AttributeFlagsGet(m_Handle, &flags))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeFlagsGet(m_Handle,&flags)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
    else
        info.ReadOnly = (flags & kReadOnlyFlag) != 0;
    return info;
}

// Gives -1 both for a closed engine and for a failed call. The two differ in status, which is left
// alone in the first case and gets the engine's error in the second.
int Data::getCardinality(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": getCardinality");
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo)
    {
        LOG4CXX_DEBUG(logger(), "Velmo already closed "
                                    << "getVelmo()->ValueCard(m_Handle,&card)");
        return -1;
    }
    LOG4CXX_TRACE(logger(), "getVelmo()->ValueCard(m_Handle,&card)");
    int card = 0;
    if (!velmo->ValueCard(m_Handle, &card))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ValueCard(m_Handle,&card)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return -1;
    }
    return card;
}

void Data::empty(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": empty");
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    // A closed engine is logged but not told to the caller: status stays as it came in.
    if (!velmo)
    {
        LOG4CXX_DEBUG(logger(), "Velmo already closed "
                                    << "getVelmo()->IdentifierEmpty(m_Handle)");
        return;
    }
    // The data version stays: the next change report tells the client.
    if (!velmo->IdentifierEmpty(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierEmpty(m_Handle)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
}

// Works in two steps, first the handle of the element range and then that handle's name. Without
// an engine, or when either step fails, the answer is the 16 NUL characters of noRange.
std::string Data::getRange(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": getRange");
    const std::string noRange(kNoRangeLength, '\0');
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo)
        return noRange;
    int rangeHandle = 0;
    if (!velmo->AttributeElementRange(m_Handle, &rangeHandle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeElementRange( m_Handle, &rangehandle)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return noRange;
    }
    std::string range;
    if (!m_Session->getNameAttribute(status, rangeHandle, range))
        return noRange;
    return range;
}

// Tells each change once, by moving the stored version up to the engine's. With 5 stored and 7 in
// the engine it returns true and stores 7; asked again at 7 it returns false. A change made
// through empty or a successful setScalarValue shows up here because those leave the stored
// version behind.
bool Data::isChanged(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": isChanged");
    q7ifc::IVelmo* velmo = getVelmo();
    int newVersion = 0;
    if (!velmo->IdentifierDataVersion(m_Handle, &newVersion))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierDataVersion(m_Handle, &newversion)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return false;
    }
    if (m_DataVersion >= newVersion)
        return false;
    m_DataVersion = newVersion;
    return true;
}

void Data::close()
{
    LOG4CXX_TRACE(logger(), m_LogName << ": close");
    // Whoever takes the object out of its owner's list closes it; a second close finds nothing.
    // The engine lock is held across both, so a project closing meanwhile cannot leave an object
    // taken out of its list but never closed.
    Common::AutoLock engine(m_EngineLock.mutex());
    // A view is listed by the data object it was opened from, any other data object by the
    // session.
    const bool removed = m_Parent ? m_Parent->removeView(this) : m_Session->removeData(this);
    if (removed && getVelmo())
        internalClose();
}

// Closes the views and iterators first, then deletes this object's own handle. REQUIRES: the
// engine lock, and an engine that is still open, as getVelmo() is used here without a null check.
// Take the object out of its owner's list beforehand, or it could be closed a second time.
void Data::internalClose()
{
    LOG4CXX_TRACE(logger(), m_LogName << ": internalClose");
    closeViews();
    closeIterators();
    if (!getVelmo()->IdentifierHandleDelete(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierHandleDelete(m_Handle)");
        // Closing has no status to report to, so the error is fetched into one that is thrown
        // away.
        RAPI::Status dropped;
        getLastVelmoError(getVelmo(), kClassName, m_Name.c_str(), dropped);
    }
    // Marks the object as closed. refuseWhenClosed and the block loop of getSetData test for this
    // value, and it is set even when the deletion failed, so the handle is not used again.
    m_Handle = -2;
    deactivate();
}

void Data::closeViews()
{
    LOG4CXX_TRACE(logger(), m_LogName << ": closeViews");
    std::vector<Common::SmartPtr<Data>> taken;
    {
        Common::AutoLock hold(m_ViewsLock);
        // After the swap removeView no longer finds these views, so a client's close of one of
        // them does nothing more. The list lock is released before the views close, because each
        // of them closes its own views and iterators in turn.
        taken.swap(m_Views);
    }
    closeAll(taken);
}

// Returns true to the one caller that takes the view out, and that caller then closes it; see
// close.
bool Data::removeView(Data* view)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": removeView");
    Common::AutoLock hold(m_ViewsLock);
    return removeFrom(m_Views, view);
}

void Data::closeIterators()
{
    LOG4CXX_TRACE(logger(), m_LogName << ": closeIterators");
    std::vector<Common::SmartPtr<Iterator>> taken;
    {
        Common::AutoLock hold(m_IteratorsLock);
        // The same pattern as in closeViews: empty the list under its lock, then close without it.
        // removeIterator returns false for an iterator taken here.
        taken.swap(m_Iterators);
    }
    closeAll(taken);
}

bool Data::removeIterator(Iterator* iterator)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": removeIterator");
    Common::AutoLock hold(m_IteratorsLock);
    return removeFrom(m_Iterators, iterator);
}

// Call it with the engine lock held and keep the lock until the new object is listed. Otherwise a
// close could slip in between this test and the listing, and the new object would be left open.
bool Data::refuseWhenClosed(RAPI::Status& status)
{
    // Anything listed by a closed object would never be closed.
    if (m_Handle != -2)
        return false;
    setError(status, 0, kClassName, m_Name.c_str(), "the data object is closed", VelmoBadRequest);
    return true;
}

// Cleans up when a step after the creation of a handle has failed. The error of that step is
// fetched into status before the handle is deleted, because a deletion that fails brings an error
// of its own; that one goes into a discarded status and does not replace the first.
void Data::dropHandle(int handle, const char* callText, RAPI::Status& status)
{
    LOG4CXX_ERROR(logger(), callText);
    getLastVelmoError(getVelmo(), kClassName, m_Name.c_str(), status);
    if (!getVelmo()->IdentifierHandleDelete(handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierHandleDelete(handle)");
        RAPI::Status dropped;
        getLastVelmoError(getVelmo(), kClassName, m_Name.c_str(), dropped);
    }
}

// The engine lock is held to the end, also while the caller's use lists what it made: a close of
// this object meanwhile would otherwise miss it.
template <class Result, class Use>
Result* Data::withFilteredHandle(const RAPI::Filter& filter, const char* createCallText, RAPI::Status& status, Use use)
{
    std::vector<int> domains;
    std::vector<int> slices;
    // A filter that does not fit is refused before this method takes the engine lock and before a
    // handle exists, so there is nothing to clean up.
    if (!unPackFilter(filter, domains, slices, status))
        return nullptr;
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!getVelmo() || refuseWhenClosed(status))
        return nullptr;
    int handle = 0;
    int sliced = 0;
    if (!createHandle(domains.data(), slices.data(), createCallText, handle, &sliced, status))
        return nullptr;
    // From here on the handle belongs to use, which must either give it to an object that is
    // listed for closing or delete it.
    return use(handle, sliced, domains, slices);
}

// Null domains and slices ask for a handle on the whole identifier. A null sliced skips the query
// for the number of free indices. The handle is usable only when the result is true: if the query
// fails, the handle has been deleted again already.
bool Data::createHandle(int* domains, int* slices, const char* createCallText, int& handle, int* sliced,
                        RAPI::Status& status)
{
    q7ifc::IVelmo* velmo = getVelmo();
    // The engine call takes a pointer to writable characters, so it gets a copy and not m_Name
    // itself.
    std::vector<char> name = q7ifc::writableText(m_Name);
    if (!velmo->IdentifierHandleCreate(name.data(), domains, slices, 0, &handle))
    {
        LOG4CXX_ERROR(logger(), createCallText);
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return false;
    }
    int full = 0;
    if (sliced && !velmo->AttributeDimension(handle, &full, sliced))
    {
        dropHandle(handle, "getVelmo()->AttributeDimension(handle,&dimfull, &dimsliced)", status);
        return false;
    }
    return true;
}

bool Data::unPackFilter(const RAPI::Filter& filter, std::vector<int>& domains, std::vector<int>& slices,
                        RAPI::Status& status)
{
    // A negative dimension counts as 0, so only an empty filter fits it.
    const size_t dimension = static_cast<size_t>(std::max(0, m_Dimension));
    if (filter.domains.size() != dimension || filter.elements.size() != dimension)
    {
        setError(status, 0, kClassName, m_Name.c_str(), "Filter dimension does not match the data dimension.",
                 VelmoBadRequest);
        return false;
    }
    // The engine takes a filter per index of the identifier; a view with slices has fewer.
    if (std::any_of(m_Slices.begin(), m_Slices.end(), [](int slice) { return slice != 0; }))
    {
        setError(status, 0, kClassName, m_Name.c_str(), "a view with slices cannot be filtered again", VelmoBadRequest);
        return false;
    }
    domains.assign(dimension, 0);
    slices.assign(dimension, 0);
    // An empty domain name leaves 0 for that index and looks nothing up. Another name must be one
    // the session can resolve, or the whole filter is refused.
    for (size_t i = 0; i < dimension; ++i)
        if (!filter.domains[i].empty() && !m_Session->getStoredDataHandle(filter.domains[i], domains[i], status))
            return false;
    for (size_t i = 0; i < dimension; ++i)
    {
        const int element = filter.elements[i];
        if (element == 0)
        {
            setError(status, 0, kClassName, m_Name.c_str(), "Element 0 is not permitted as a slice", VelmoBadRequest);
            return false;
        }
        // In the engine's list 0 means that the index is free, which is why a client's 0 is
        // refused above and the mark is turned into 0 here. Elements {kNotSliced, 5} become slices
        // {0, 5}: the first index stays free and the second is fixed.
        slices[i] = element == kNotSliced ? 0 : element;
    }
    return true;
}

// Reads the numeric default from the engine once and keeps it in m_Default. The typeCode of the
// first successful call decides how it is kept; later calls return at once without looking at
// theirs. After a failure the code is still NoValue, so the next call tries again. REQUIRES: the
// engine lock and an open engine.
bool Data::setNumDefault(int typeCode, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": setNumDefault");
    if (m_Default.type != RAPI::NoValue)
        return true;
    q7ifc::Value value{};
    if (!getVelmo()->AttributeDefaultN(m_Handle, &value))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeDefaultN(m_Handle,&q7val)");
        getLastVelmoError(getVelmo(), kClassName, m_Name.c_str(), status);
        return false;
    }
    m_Default.type = typeCode;
    convertValue(m_Default, value);
    return true;
}

bool Data::setStringDefault(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": setStringDefault");
    if (m_Default.type != RAPI::NoValue)
        return true;
    std::string text;
    q7ifc::IVelmo* velmo = getVelmo();
    const int handle = m_Handle;
    if (!readText(
            text, [velmo, handle](q7ifc::Value* value) { return velmo->AttributeDefaultS(handle, value); },
            [&](int) {
                LOG4CXX_ERROR(logger(), "getVelmo()->AttributeDefaultS(m_Handle,&q7val)");
                getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
            },
            status, kClassName, m_Name.c_str()))
        return false;
    // Text and code are stored only after the read succeeded. Setting the code earlier would make
    // a failed read look like a cached default.
    m_Default.sval = text;
    m_Default.type = RAPI::StringValue;
    return true;
}

// Fills m_Default on first use and then copies it to record. The code follows from the data's own
// type. A kind without one falls back on the numeric code, 1 to 4, that record arrived with.
void Data::getDefault(RAPI::Status& status, RAPI::Valuerecord& record)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": getDefault");
    if (m_Default.type == RAPI::NoValue)
    {
        const int code = valueCodeOf(m_Type);
        bool filled = false;
        if (code == RAPI::StringValue)
        {
            record.type = code;
            filled = setStringDefault(status);
        }
        else if (code != RAPI::NoValue)
        {
            record.type = code;
            filled = setNumDefault(code, status);
        }
        else if (record.type >= RAPI::DoubleValue && record.type <= RAPI::BoolValue)
            // A kind without values of its own: only a numeric code can take a numeric default,
            // a text read from a number would follow a pointer nothing set.
            filled = setNumDefault(record.type, status);
        // Without a default the values in record stay as the caller passed them, though its code
        // may have been set already.
        if (!filled)
            return;
    }
    record.type = m_Default.type;
    record.dval = m_Default.dval;
    record.ival = m_Default.ival;
    record.sval = m_Default.sval;
}

// Returns true when the value was read and differs from the default. With a default of 0, a stored
// 3.5 gives true, and a stored 0 gives false with val filled in all the same. False can also mean
// a failure, which status tells. A null tuple reads a scalar.
bool Data::findNum(int* tuple, RAPI::Valuerecord& val, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": findNum");
    if (val.type == RAPI::NoValue)
    {
        setError(status, 0, kClassName, m_Name.c_str(), "value has no type", VelmoBadRequest);
        return false;
    }
    // The default has to be known before the comparison at the end, so a default that cannot be
    // read ends the search without a value.
    if (!setNumDefault(val.type, status))
        return false;
    q7ifc::Value value{};
    if (!getVelmo()->ValueRetrieveN(m_Handle, tuple, &value))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ValueRetrieveN(m_Handle, tuple,&q7val)");
        getLastVelmoError(getVelmo(), kClassName, m_Name.c_str(), status);
        return false;
    }
    convertValue(val, value);
    // Value's operator compares the codes first, so a default kept under another code counts as
    // different, and so does NaN even against NaN.
    return m_Default != val;
}

bool Data::findString(int* tuple, std::string& text, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": findString");
    // A default that cannot be read stays in the status; the value is still worth reading.
    setStringDefault(status);
    q7ifc::IVelmo* velmo = getVelmo();
    const int handle = m_Handle;
    if (!readText(
            text, [velmo, handle, tuple](q7ifc::Value* value) { return velmo->ValueRetrieveS(handle, tuple, value); },
            [&](int reads) {
                LOG4CXX_ERROR(logger(), (reads == 0 ? "getVelmo()->ValueRetrieveS(m_Handle,soughttuple,&value)"
                                                    : "getVelmo()->ValueRetrieveS(m_Handle, soughttuple,&value)"));
                getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
            },
            status, kClassName, m_Name.c_str()))
        return false;
    // If no default could be read, m_Default.sval still has its earlier content and the text is
    // compared with that.
    return text != m_Default.sval;
}

// Reads the single value of a scalar kind by passing no tuple. Other kinds return false and leave
// val as it is. The result has the meaning it has in findNum and findString: the value differs
// from the default.
bool Data::readScalar(RAPI::Valuerecord& val, RAPI::Status& status)
{
    if (!isScalarKind(m_Type))
        return false;
    val.type = valueCodeOf(m_Type);
    if (val.type == RAPI::StringValue)
        return findString(nullptr, val.sval, status);
    return findNum(nullptr, val, status);
}

void Data::initScalar(RAPI::Valuerecord& defvalue, RAPI::Valuerecord& val, bool& readOnly, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": initScalar");
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo)
        return;
    int flags = 0;
    if (!velmo->AttributeFlagsGet(m_Handle, &flags))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->AttributeFlagsGet(m_Handle, &flags)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
    // Stops for the failure just recorded and also for flags that were set in the status the
    // caller passed in. The other arguments then keep their incoming values.
    if (status.flags != 0)
        return;
    readOnly = (flags & kReadOnlyFlag) != 0;
    getDefault(status, defvalue);
    // Whether the value differs from the default is the search's answer, not this one's.
    readScalar(val, status);
}

// Unpacks the call from the client, runs initScalar and packs the answer. The four arguments
// travel in both directions under the same positions 0 to 3.
void Data::initScalarInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": initScalarInvoke");
    RAPI::Value defvalue;
    RAPI::Value val;
    bool readOnly = false;
    RAPI::Status status;
    in.enterScope(RAPI::DataIds::Method::initScalar::InArg::Names);
    // The incoming record matters: for a kind without values of its own, getDefault uses the code
    // the client put in it.
    in.extractRecord(0, defvalue);
    in.extractRecord(1, val);
    in.extractBool(2, readOnly);
    in.extractRecord(3, status);
    in.leaveScope();
    initScalar(defvalue, val, readOnly, status);
    out.enterScope(RAPI::DataIds::Method::initScalar::OutArg::Names);
    out.insertRecord(0, defvalue);
    out.insertRecord(1, val);
    out.insertBool(2, readOnly);
    out.insertRecord(3, status);
    out.leaveScope();
}

RAPI::IIterator* Data::openIterator(RAPI::IIteratorCallBack* iteratorCallBack, int& blocksize, int& dataversion,
                                    RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": openIterator");
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo || refuseWhenClosed(status))
        return nullptr;
    // A view's iterator sees exactly the view.
    std::vector<int> domains = m_CallDomains;
    std::vector<int> slices = m_Slices;
    // A view is known by its stored call domains, which createView fills with one entry per index
    // of the filter. Other data has none and opens its handle on the whole identifier.
    const bool view = !domains.empty();
    int handle = 0;
    // The handle is a new one, so the iterator's read position is separate from that of this
    // object. The number of free indices is not asked for, as m_Dimension already holds it.
    if (!createHandle(view ? domains.data() : nullptr, view ? slices.data() : nullptr,
                      view ? "getVelmo()->IdentifierHandleCreate(name, &m_CallDomain[0], &m_Slices[0], 0, &handle)"
                           : "getVelmo()->IdentifierHandleCreate(name, NULL, NULL, 0, &handle)",
                      handle, nullptr, status))
        return nullptr;
    return openIterator(handle, m_Dimension, iteratorCallBack, blocksize, dataversion, status);
}

RAPI::IIterator* Data::openFilteredIterator(RAPI::IIteratorCallBack* iteratorCallBack, RAPI::Filter const& filter,
                                            int& blocksize, int& dataversion, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": openFilteredIterator");
    return withFilteredHandle<RAPI::IIterator>(
        filter, "getVelmo()->IdentifierHandleCreate(name, domains.data(),slices.data(), 0, &handle)", status,
        [&](int handle, int sliced, const std::vector<int>&, const std::vector<int>&) REQUIRES(m_EngineLock.mutex()) {
            // The iterator gets the number of indices left free: a filter that fixes one of three
            // indices gives 2.
            return openIterator(handle, sliced, iteratorCallBack, blocksize, dataversion, status);
        });
}

// Takes over the handle: each failure below deletes it through dropHandle, and on success the new
// iterator receives it. The client's block size is cut to this object's limit, so with a limit of
// 1000 a wish for 5000 becomes 1000 and a wish for 100 stays 100. REQUIRES: the engine lock, with
// the object checked as not closed.
RAPI::IIterator* Data::openIterator(int handle, int dimension, RAPI::IIteratorCallBack* iteratorCallBack,
                                    int& blocksize, int& dataversion, RAPI::Status& status)
{
    q7ifc::IVelmo* velmo = getVelmo();
    // Only ever lowered: a client may ask for less than a block can hold.
    blocksize = std::min(blocksize, m_IteratorBlockSize.load());
    // Puts the read position of the new handle at the start, before the iterator reads from it.
    if (!velmo->ValueResetHandle(handle))
    {
        dropHandle(handle, "getVelmo()->ValueResetHandle(handle)", status);
        return nullptr;
    }
    if (!velmo->IdentifierDataVersion(handle, &dataversion))
    {
        dropHandle(handle, "getVelmo()->IdentifierDataVersion(handle, &dataversion)", status);
        return nullptr;
    }
    // Read-only data is not cleaned up. m_ReadOnly is false until initData has run, so before that
    // the cleanup is attempted.
    if (!m_ReadOnly)
    {
        if (!velmo->IdentifierCleanup(handle))
        {
            dropHandle(handle, "getVelmo()->IdentifierCleanup(handle)", status);
            return nullptr;
        }
        LOG4CXX_DEBUG(logger(), "Cleaned up identifier " << m_Name << " upon opening iterator");
    }
    Common::SmartPtr<Iterator> iterator(new Iterator(iteratorCallBack, this, blocksize, handle, dimension));
    m_Session->activateHere(iterator.get());
    // The list keeps a reference after the local smart pointer is gone, so the raw pointer
    // returned below stays valid until the iterator is taken out of the list.
    Common::AutoLock hold(m_IteratorsLock);
    m_Iterators.push_back(iterator);
    return iterator.get();
}

void Data::sendData(int requestNr, int offset, const std::vector<int>& elements, const RAPI::Status& status)
{
    // The local counted pointer keeps the callback alive during the call. With no callback the
    // block is dropped and a warning is logged.
    if (Common::SmartPtr<RAPI::IDataCallBack> target = getCallBack())
        target->onData(requestNr, offset, elements, status);
    else
        LOG4CXX_WARN(logger(), m_LogName << ": no callback for the block at " << offset << " of request " << requestNr);
}

// Sends the elements of a set through the callback in consecutive blocks, each with the offset of
// its first element. With a transmit size of 4000 a block holds 1000 numbers, so a set of 2500
// goes out at offsets 0, 1000 and 2000 with 1000, 1000 and 500 elements, if the engine delivers
// all it is asked for. An empty set or a failure gives one empty block carrying the status.
void Data::getSetData(int const& requestNr)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": getSetData");
    // Four bytes per element number; a block holds at least one.
    const int64_t perBlock = std::max<int64_t>(1, static_cast<int64_t>(m_Session->getMaxTransmitSize()) / 4);
    // The handle's read position is this object's alone: two transfers at once would move it under
    // each other. Held across the sends, it holds up no request but another transfer of this object.
    Common::AutoLock reading(m_SetReadLock);
    RAPI::Status status;
    int card = 0;
    {
        // The engine lock is taken inside the read lock. Code that nested the two the other way
        // round could deadlock with this method.
        Common::AutoLock engine(m_EngineLock.mutex());
        // False means that there is no engine any more, and then nothing is sent. Other failures
        // come back as true with the error in status, so that the client gets an answer.
        if (!beginSetRead(card, status))
            return;
    }
    // An empty set is answered too, with an empty block at offset 0; without it the client would
    // hear nothing.
    if (status.flags != 0 || card <= 0)
    {
        sendData(requestNr, 0, std::vector<int>(), status);
        return;
    }
    // Limited by the cardinality as well, so a small set does not allocate a full block. The
    // minimum is no larger than card, so it fits an int.
    const int blockSize = static_cast<int>(std::min<int64_t>(card, perBlock));
    std::vector<int> elements(static_cast<size_t>(blockSize), 0);
    // Each piece that readSetBlock reads reuses this buffer from its start, so it needs room for
    // one piece and not for the whole block.
    std::vector<q7ifc::Value> values(static_cast<size_t>(std::min(blockSize, kElementsPerRead)), q7ifc::Value{});
    int offset = 0;
    int remaining = card;
    while (remaining > 0)
    {
        RAPI::Status blockStatus;
        const int asked = std::min(blockSize, remaining);
        bool read = false;
        {
            // Each block is read under the engine lock and sent without it: the send may wait for
            // room on the connection for as long as the client takes to read.
            Common::AutoLock engine(m_EngineLock.mutex());
            q7ifc::IVelmo* velmo = getVelmo();
            // Closed since the transfer began: the handle is gone, and so is the one who asked.
            if (!velmo || m_Handle == -2)
                return;
            read = readSetBlock(*velmo, asked, remaining, elements, values, blockStatus);
        }
        if (!read)
        {
            // The offset says where the missing elements would have started. Blocks sent earlier
            // are not taken back, and the transfer ends here.
            sendData(requestNr, offset, std::vector<int>(), blockStatus);
            return;
        }
        sendData(requestNr, offset, elements, blockStatus);
        // Counts what was delivered and not what was asked: a short block moves the offset by its
        // own size, and the rest is asked for in the next round.
        offset += static_cast<int>(elements.size());
        remaining -= static_cast<int>(elements.size());
    }
}

// Checks the kind, reads the cardinality and moves the handle to the first element. The result
// tells whether there is an engine at all; the success of the rest is in status, and the caller
// must look at both. REQUIRES: the engine lock.
bool Data::beginSetRead(int& card, RAPI::Status& status)
{
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo)
        return false;
    // The multi-read delivers one number per index: only a set's fit the element buffer.
    if (m_Type != RootSetType && m_Type != SubsetType && m_Type != IntegerSubsetType)
    {
        setError(status, 0, kClassName, m_Name.c_str(), "only a set's elements can be read in blocks", VelmoBadRequest);
        return true;
    }
    if (!velmo->ValueCard(m_Handle, &card))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ValueCard(m_Handle,&card)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return true;
    }
    // An empty set has nothing to read, so its position is not reset.
    if (card > 0 && !velmo->ValueResetHandle(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ValueResetHandle(m_Handle)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
    return true;
}

// Fills elements with up to asked numbers, starting at the handle's current position. If a piece
// held 1000, a block of 2500 would take calls for 1000, 1000 and 500. On true, elements has been
// cut to what came, at least one; on false, status tells why and the content of elements must not
// be used. REQUIRES: the engine lock.
bool Data::readSetBlock(q7ifc::IVelmo& velmo, int asked, int remaining, std::vector<int>& elements,
                        std::vector<q7ifc::Value>& values, RAPI::Status& status)
{
    int delivered = 0;
    bool told = true; // the engine's counts stayed within what was asked
    // An earlier block may have cut the vector shorter, so it is brought back to full length
    // before the engine writes into it.
    elements.resize(static_cast<size_t>(asked));
    // The block is read in pieces of at most kElementsPerRead; a piece that comes short ends it.
    for (int piece = std::min(asked, kElementsPerRead); piece > 0;
         piece = std::min(asked - delivered, kElementsPerRead))
    {
        // Goes in as the number wanted and comes back as the number delivered.
        int got = piece;
        if (!velmo.ValueNextMultiN(m_Handle, &got, elements.data() + delivered, values.data()))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->ValueNextMultiN(m_Handle,&blocksize,&(elnrs[0]), &(values[0]))");
            getLastVelmoError(&velmo, kClassName, m_Name.c_str(), status);
            return false;
        }
        // More than asked for cannot have fit: the block ends with the count the engine told.
        if (got < 0 || got > piece)
        {
            // The loop ends at once, as delivered no longer is a sum but the count the engine
            // gave, kept for the error message below.
            told = false;
            delivered = got;
            break;
        }
        delivered += got;
        if (got < piece)
            break;
    }
    // A block carries what the engine delivered, no more; a delivery of nothing would repeat
    // forever, so it ends the transfer with the count of what is missing.
    if (!told || delivered <= 0)
    {
        setError(status, 0, kClassName, m_Name.c_str(),
                 ("the engine delivered " + std::to_string(delivered) + " of " + std::to_string(remaining) +
                  " remaining elements")
                     .c_str(),
                 VelmoEngineError);
        return false;
    }
    // Cuts off the unused tail, since the caller sends the whole vector and takes its size as the
    // count.
    elements.resize(static_cast<size_t>(delivered));
    return true;
}

// Looks up one value and returns true when it was read and differs from the default. Scalars are
// read without looking at the tuple; for other data its length must match the dimension. With a
// closed engine the answer is false and status is untouched.
bool Data::find(std::vector<int> const& tuple, RAPI::Valuerecord& val, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": find");
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!getVelmo())
        return false;
    const int code = valueCodeOf(m_Type);
    // Kinds without a value code also end up here: readScalar returns false for them and val stays
    // as it came.
    if (m_Dimension < 1 || isScalarKind(m_Type) || code == RAPI::NoValue)
        return readScalar(val, status);
    // The engine reads one element number per index: a shorter list would be read past its end.
    if (tuple.size() != static_cast<size_t>(m_Dimension))
    {
        setError(status, 0, kClassName, m_Name.c_str(),
                 ("the tuple has " + std::to_string(tuple.size()) + " element numbers, the data " +
                  std::to_string(m_Dimension) + " indices")
                     .c_str(),
                 VelmoBadRequest);
        return false;
    }
    // The engine call takes a pointer to writable ints, so it gets a copy of the client's tuple.
    std::vector<int> elements(tuple);
    val.type = code;
    if (code == RAPI::StringValue)
        return findString(elements.data(), val.sval, status);
    return findNum(elements.data(), val, status);
}

// Unpacks the call, runs find and packs the answer. The positions differ by direction: val comes
// in at 1 and goes out at 0, status comes in at 2 and goes out at 1, and the result of find is at
// 2.
void Data::findInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": findInvoke");
    std::vector<int> tuple;
    RAPI::Value val;
    RAPI::Status status;
    in.enterScope(RAPI::DataIds::Method::find::InArg::Names);
    in.extractIntSequence(0, tuple);
    in.extractRecord(1, val);
    in.extractRecord(2, status);
    in.leaveScope();
    const bool returnValue = find(tuple, val, status);
    out.enterScope(RAPI::DataIds::Method::find::OutArg::Names);
    out.insertRecord(0, val);
    out.insertRecord(1, status);
    out.insertBool(2, returnValue);
    out.leaveScope();
}

void Data::setScalarValue(RAPI::Valuerecord const& val, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": setScalarValue");
    // The engine gets a value only of a code this service knows how to fill.
    if (val.type < RAPI::DoubleValue || val.type > RAPI::StringValue)
    {
        setError(status, 0, kClassName, m_Name.c_str(), "value has no type", VelmoBadRequest);
        return;
    }
    // Declared out here because value.String points into it: the text has to live until the engine
    // has been called.
    std::string text;
    q7ifc::Value value{};
    if (val.type == RAPI::DoubleValue)
        value.Double = val.dval;
    else if (val.type == RAPI::StringValue)
    {
        text = val.sval;
        // The length includes the terminator, so "abc" gives 4 and an empty text 1.
        value.Length = static_cast<int>(text.size()) + 1;
        value.String = &text[0];
    }
    else
        value.Int = val.ival;
    // The value is prepared before the lock is taken, so copying a long text does not hold up
    // other engine work.
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = getVelmo();
    if (!velmo)
        return;
    if (val.type == RAPI::StringValue)
    {
        if (!velmo->ValueAssignS(m_Handle, nullptr, &value))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->ValueAssignS(m_Handle, 0, &q7val)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        }
    }
    else if (!velmo->ValueAssignN(m_Handle, nullptr, &value))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ValueAssignN(m_Handle, 0, &q7val)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
    // After a success the stored version stays behind, so the next change report tells the
    // client; after an error it is brought up to date.
    if (status.flags != 0 && !velmo->IdentifierDataVersion(m_Handle, &m_DataVersion))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierDataVersion(m_Handle,&m_DataVersion)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
}

// Unpacks the value and status, runs setScalarValue and sends back the status alone, as the value
// is input only.
void Data::setScalarValueInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": setScalarValueInvoke");
    RAPI::Value val;
    RAPI::Status status;
    in.enterScope(RAPI::DataIds::Method::setScalarValue::InArg::Names);
    in.extractRecord(0, val);
    in.extractRecord(1, status);
    in.leaveScope();
    setScalarValue(val, status);
    out.enterScope(RAPI::DataIds::Method::setScalarValue::OutArg::Names);
    out.insertRecord(0, status);
    out.leaveScope();
}

// Gives the write to the session's queue and returns, if the queue accepts it. A write that does
// not fit, or that the session does not accept, gets its error into the flusher's own status and
// is completed right here.
void Data::queueFlush(std::unique_ptr<Flusher> flusher)
{
    // The engine reads dimension entries for every value: a shorter list would be read past its end.
    if (!flusher->fits())
        setError(
            flusher->status(), 0, kClassName, m_Name.c_str(),
            ("the tuple list does not hold " + std::to_string(m_Dimension) + " element numbers for each value").c_str(),
            VelmoBadRequest);
    else if (m_Session->addFlush(flusher))
        return;
    else
        setError(flusher->status(), 0, kClassName, m_Name.c_str(), "the session has no write queue", VelmoBadRequest);
    // Reached only after a refusal, when the flusher is still held here. After a successful
    // addFlush it must not be touched any more.
    flusher->complete();
}

// The tuples come as one flat list with as many numbers per value as the data has indices: three
// values of two-dimensional data need six numbers. queueFlush checks this. The write itself is
// left to the queue, so a return from here does not mean that the values are stored.
void Data::flushDoubles(int const& requestNr, std::vector<int> const& tuples, std::vector<double> const& values)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": flushDoubles");
    std::unique_ptr<Flusher> flusher(new Flusher(this, requestNr));
    flusher->setDoubles(tuples, values);
    queueFlush(std::move(flusher));
}

void Data::flushInts(int const& requestNr, std::vector<int> const& tuples, std::vector<int> const& values)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": flushInts");
    std::unique_ptr<Flusher> flusher(new Flusher(this, requestNr));
    flusher->setInts(tuples, values);
    queueFlush(std::move(flusher));
}

// Takes the same path as flushDoubles; only the setter that fills the flusher differs between the
// four value types.
void Data::flushBools(int const& requestNr, std::vector<int> const& tuples, std::vector<bool> const& values)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": flushBools");
    std::unique_ptr<Flusher> flusher(new Flusher(this, requestNr));
    flusher->setBools(tuples, values);
    queueFlush(std::move(flusher));
}

void Data::flushStrings(int const& requestNr, std::vector<int> const& tuples, std::vector<std::string> const& values)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": flushStrings");
    std::unique_ptr<Flusher> flusher(new Flusher(this, requestNr));
    flusher->setStrings(tuples, values);
    queueFlush(std::move(flusher));
}

// Runs one set operation under the engine lock and then confirms the request, whether the
// operation succeeded, failed or found no engine. change is run before this returns, so it may
// capture the caller's locals by reference. It returns zero for a failure, whose error then goes
// into status.
template <class Change>
void Data::changeSet(int requestNr, const char* callText, Change change, RAPI::Status& status)
{
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        q7ifc::IVelmo* velmo = getVelmo();
        if (!velmo)
            LOG4CXX_DEBUG(logger(), "Velmo already closed " << callText);
        else if (!change(velmo))
        {
            LOG4CXX_ERROR(logger(), callText);
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        }
    }
    // Confirmed after the lock is released: the report must not hold up other engine work.
    confirm(requestNr, status);
}

// Tells the client that the request is done, together with its status. With no callback the
// confirmation is dropped and a warning is logged.
void Data::confirm(int requestNr, const RAPI::Status& status)
{
    if (Common::SmartPtr<RAPI::IDataCallBack> target = getCallBack())
        target->flushComplete(requestNr, status);
    else
        LOG4CXX_WARN(logger(), m_LogName << ": no callback for the confirmation of request " << requestNr);
}

void Data::flushInserts(int const& requestNr, std::vector<int> const& elements, bool const& clearFirst)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": flushInserts");
    RAPI::Status status;
    // An element space is a table indexed by element number with an int for its length: a number
    // that cannot index it is refused before the set changes at all.
    const auto unfit = std::find_if(elements.begin(), elements.end(), [](int element) {
        // A table that can be indexed by element n needs n + 1 entries, and for the largest int
        // that count no longer fits an int. One such number refuses the whole list.
        return element < 0 || element == std::numeric_limits<int>::max();
    });
    if (unfit != elements.end())
    {
        setError(status, 0, kClassName, m_Name.c_str(),
                 ("element number " + std::to_string(*unfit) + " cannot be held by an element space").c_str(),
                 VelmoBadRequest);
        confirm(requestNr, status);
        return;
    }
    // A copy, as the engine call takes a pointer to writable ints.
    std::vector<int> added(elements);
    // A failed emptying does not stop the request: its error stays in status, the insertion is
    // still tried, and one confirmation covers both.
    if (clearFirst)
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        q7ifc::IVelmo* velmo = getVelmo();
        if (!velmo)
            LOG4CXX_DEBUG(logger(), "Velmo already closed "
                                        << "getVelmo()->IdentifierEmpty(m_Handle)");
        else if (!velmo->IdentifierEmpty(m_Handle))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierEmpty(m_Handle)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        }
    }
    changeSet(
        requestNr, "getVelmo()->SetAddElementRecursiveMulti(m_Handle, static_cast<int>(elements.size()),elems)",
        [this, &added](q7ifc::IVelmo* velmo) {
            return velmo->SetAddElementRecursiveMulti(m_Handle, static_cast<int>(added.size()),
                                                      added.empty() ? nullptr : added.data());
        },
        status);
}

// Goes straight to changeSet: unlike in flushInserts, no element number is refused here. An empty
// list is passed to the engine as a count of 0 with a null pointer.
void Data::flushDeletes(int const& requestNr, std::vector<int> const& elements)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": flushDeletes");
    RAPI::Status status;
    std::vector<int> removed(elements);
    changeSet(
        requestNr, "getVelmo()->SetDeleteElementMulti(m_Handle, static_cast<int>(elements.size()),elems)",
        [this, &removed](q7ifc::IVelmo* velmo) {
            return velmo->SetDeleteElementMulti(m_Handle, static_cast<int>(removed.size()),
                                                removed.empty() ? nullptr : removed.data());
        },
        status);
}

// The view gets its own engine handle, made for the filter by withFilteredHandle, which stays
// locked until createView has listed the view. The result is null when the filter is refused, this
// object is closed, or the engine fails.
RAPI::IData* Data::openDataView(RAPI::Filter const& filter, RAPI::IDataCallBack* idCallBack, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_LogName << ": openDataView");
    return withFilteredHandle<RAPI::IData>(
        filter, "getVelmo()->IdentifierHandleCreate(name, domains.data(), slices.data(), 0, &handle)", status,
        [&](int handle, int sliced, const std::vector<int>& domains, const std::vector<int>& slices)
            REQUIRES(m_EngineLock.mutex()) { return createView(handle, sliced, domains, slices, idCallBack); });
}

// Wraps the filtered handle in a Data whose parent is this object, so that close finds the view in
// m_Views. The view shares the session and the engine lock and starts with this object's data
// version. REQUIRES: the engine lock.
RAPI::IData* Data::createView(int handle, int sliced, const std::vector<int>& domains, const std::vector<int>& slices,
                              RAPI::IDataCallBack* idCallBack)
{
    // With no free index left the view is a single value: kind 33 becomes 17, which isScalarKind
    // accepts, so it is read without a tuple. A view with a free index keeps the kind.
    const int type = sliced < 1 ? fullySlicedType(m_Type) : m_Type;
    Common::SmartPtr<Data> view(
        new Data(m_Name.c_str(), this, handle, sliced, m_DataVersion, type, m_EngineLock, m_Session.get()));
    {
        Common::AutoLock hold(view->m_CallBackLock);
        view->m_CallBack = idCallBack;
    }
    // Kept so that openIterator can make another handle with the same filter, and so that
    // unPackFilter can refuse to filter a view with slices again.
    view->m_CallDomains = domains;
    view->m_Slices = slices;
    {
        Common::AutoLock hold(m_ViewsLock);
        // The counter only goes up, so views open at different times do not share a log name under
        // this parent.
        view->setViewIndex(m_ViewCount++);
    }
    m_Session->activateHere(view.get());
    // The list's reference keeps the view alive once the local smart pointer is gone. The raw
    // pointer returned is valid until the view is taken out of the list.
    Common::AutoLock hold(m_ViewsLock);
    m_Views.push_back(view);
    return view.get();
}

} // namespace q7rapilib
