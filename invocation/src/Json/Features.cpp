/*
 * Builds two sets of flags: all() returns the constructor's defaults, and strictMode() flips
 * allowComments_ and strictRoot_ but leaves failIfExtra_ false.
 */
#include "Json/Features.h"

namespace Json {

Features::Features() : allowComments_(true), strictRoot_(false), failIfExtra_(false) {}

Features Features::all()
{
    return Features();
}

Features Features::strictMode()
{
    Features features;
    features.allowComments_ = false;
    features.strictRoot_ = true;
    return features;
}

} // namespace Json
