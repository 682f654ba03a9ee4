# clang-query script: the co_await expressions whose code GCC 12 gets wrong.
# In a full-expression that awaits, GCC 12 destroys twice (or frees and then
# uses) an object with a destructor that no constructor call or function
# return makes on the spot: one built by aggregate initialisation (braces,
# parentheses, designators, a default argument's braces), a lambda's
# closure, the class-type result of ?:, the object of a new-expression that
# is not a constructor's, and any thrown object. Temporaries that a
# function returns or a constructor makes are destroyed once.
# scripts/coawait/shapes.cpp holds a case of each shape, proven under
# AddressSanitizer.
set output diag
enable output print
set bind-root false

# "fn": the function (or lambda) whose body holds the co_await; what is
# looked for must be in that same body, not in a lambda's body inside it.
let inFn forCallable(equalsBoundNode("fn"))

# A temporary with a destructor (clang binds only those) that is neither a
# call's result nor a constructor's object: an aggregate, a lambda, or any
# other kind not proven safe.
let made cxxBindTemporaryExpr(unless(has(expr(ignoringImplicit(expr(anyOf(callExpr(), cxxConstructExpr())))))))
# ?: of class type: clang binds each branch.
let bound expr(ignoringParenImpCasts(cxxBindTemporaryExpr()))
let chosen expr(anyOf(conditionalOperator(has(bound)), binaryConditionalOperator(has(bound))))
# Note: clang-query takes anyOf of type matchers inside hasCanonicalType
# without a word and then matches nothing; each stands on its own here.
let scalar anyOf(hasCanonicalType(builtinType()), hasCanonicalType(pointerType()), hasCanonicalType(enumType()), hasCanonicalType(memberPointerType()))
let newed cxxNewExpr(unless(has(cxxConstructExpr())), unless(hasType(pointsTo(qualType(scalar)))))
let thrown cxxThrowExpr(has(expr(unless(hasType(qualType(scalar))))))
# In a template, whether such an object has a destructor is not known yet
# (each instantiation the parsed units make is searched as well; lambdas
# are left to those, since most in templates capture only references).
let unknown expr(anyOf(initListExpr(), cxxUnresolvedConstructExpr(), parenListExpr(), conditionalOperator(), cxxNewExpr(), cxxThrowExpr()), isInstantiationDependent())
let temporary expr(anyOf(made, chosen, newed, thrown, unknown), inFn).bind("temporary")
# The full-expression: the outermost expression of a statement, condition or
# initialiser (the co_await itself when nothing encloses it); default
# arguments count at the call.
let fullExpr expr(unless(hasParent(expr())), inFn, hasDescendant(temporary))

# A named object built around the co_await other than by a constructor or a
# call (aggregate, lambda, ?:): its destructor is not visible here, so any
# of class type counts.
let built ignoringImplicit(expr(unless(anyOf(cxxConstructExpr(), callExpr(), coawaitExpr(), dependentCoawaitExpr()))).bind("temporary"))
let namedBuilt varDecl(unless(hasType(scalar)), hasInitializer(expr(inFn, built)))

# A lambda's init-capture that awaits: clang counts it to the lambda's own
# body, so its closure is not in the same function as the co_await.
let awaitingCapture varDecl(isInitCapture()).bind("temporary")

# A co_await in a template whose operand or promise is not known yet is a
# dependentCoawaitExpr.
match expr(anyOf(coawaitExpr(), dependentCoawaitExpr()), unless(isExpansionInSystemHeader()), forCallable(decl().bind("fn")), anyOf(fullExpr, hasAncestor(fullExpr), hasAncestor(namedBuilt), hasAncestor(awaitingCapture))).bind("await")
